#include "testing/companions/ServedCompanion.h"

namespace companions {

std::unique_ptr<ServedCompanion> ServedCompanion::start(std::unique_ptr<zv::XPCService> service) {
  if (!service->start()) return nullptr;
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<ServedCompanion>(new ServedCompanion(std::move(service)));
}

std::unique_ptr<ServedCompanion> ServedCompanion::serve(
    std::shared_ptr<RecordingLocalSecurity> standIn) {
  return start(std::make_unique<zv::XPCService>(
      zv::MachServiceName::localSecurity(),
      std::static_pointer_cast<zv::LocalSecurityXPCProtocol>(std::move(standIn)),
      zv::defaultRequirement()));
}

std::unique_ptr<ServedCompanion> ServedCompanion::serve(
    std::shared_ptr<RecordingFileInventory> standIn) {
  return start(std::make_unique<zv::XPCService>(
      zv::MachServiceName::fileInventory(),
      std::static_pointer_cast<zv::FileInventoryXPCProtocol>(std::move(standIn)),
      zv::defaultRequirement()));
}

ServedCompanion::~ServedCompanion() { stop(); }

void ServedCompanion::stop() {
  // The pointer is kept after stopping, so an explicit stop() is followed by a second one from the
  // destructor.
  if (service_) service_->stop();
}

}  // namespace companions
