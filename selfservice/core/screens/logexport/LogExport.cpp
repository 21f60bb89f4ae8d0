/*
 * Runs a log export as a chain of callbacks: a press asks for authorization, a grant opens the
 * save panel, and a chosen location goes to the daemon, whose reply becomes the text in the
 * dialog. Each step sets the state and reports the change before it makes the next request. A
 * shared generation number and the expected state decide whether an answer still counts.
 */
#include "selfservice/core/screens/logexport/LogExport.h"

#include "base/config/util/Url.h"
#include "selfservice/core/text/DateFormats.h"

namespace wrenfield {

std::string defaultArchiveName(std::string_view version,
                               std::chrono::system_clock::time_point moment,
                               const DisplayLocale& locale) {
  return "Dravik " + std::string(version) + " Agent Logs " + logArchiveNameDate(moment, locale);
}

StyledText exportOutcome(const std::optional<std::filesystem::path>& path, Reply reply) {
  const bool completed = reply.value_or(false);
  StyledText text("Export to file '" + (path ? path->string() : std::string("<unknown>")) + "' " +
                      (completed ? "completed" : "failed") + ".",
                  completed ? ColorRole::primary : ColorRole::red);
  text.append(
      "\n\n\u26A0\uFE0F Warning: disable the 'Diagnostic Logs' toggle to avoid affecting system "
      "performance\nif troubleshooting is complete.",
      ColorRole::blue);
  return text;
}

std::shared_ptr<ExportLogsButton> ExportLogsButton::create(Dependencies dependencies) {
  // Uses new because the constructor is private, out of reach of std::make_shared.
  return std::shared_ptr<ExportLogsButton>(new ExportLogsButton(std::move(dependencies)));
}

ExportLogsButton::ExportLogsButton(Dependencies dependencies)
    : dependencies_(std::move(dependencies)) {}

void ExportLogsButton::setOnChange(std::function<void()> changed) {
  onChange_ = std::move(changed);
}

void ExportLogsButton::changed() const {
  if (onChange_) onChange_();
}

void ExportLogsButton::press() {
  if (state_ != State::idle) return;
  state_ = State::authorizing;
  // The callbacks of this attempt carry this number; a later press or a cancel raises it, which
  // makes their answers stale.
  const auto generation = ++generation_;
  changed();
  dependencies_.authorize([weak = weak_from_this(), generation](bool granted) {
    if (const auto self = weak.lock()) self->authorized(generation, granted);
  });
}

void ExportLogsButton::authorized(std::uint64_t generation, bool granted) {
  // The number rejects answers to an earlier attempt, the state a repeated answer within the same
  // one.
  if (generation != generation_ || state_ != State::authorizing) return;
  if (!granted) return toIdle();
  state_ = State::choosing;
  changed();
  SavePanelRequest request{std::filesystem::path(kDefaultArchiveFolder),
                           dependencies_.proposedName ? dependencies_.proposedName() : ""};
  dependencies_.choose(std::move(request),
                       [weak = weak_from_this(), generation](SavePanelAnswer answer) {
                         if (const auto self = weak.lock())
                           self->chosen(generation, std::move(answer));
                       });
}

void ExportLogsButton::chosen(std::uint64_t generation, SavePanelAnswer answer) {
  if (generation != generation_ || state_ != State::choosing) return;
  if (!answer.ok) return toIdle();
  // Kept for the outcome text, which is built only when the reply arrives.
  location_ = std::move(answer.chosen);
  state_ = State::exporting;
  changed();
  const auto done = [weak = weak_from_this(), generation](Reply reply) {
    if (const auto self = weak.lock()) self->exported(generation, reply);
  };
  // Without a location the daemon is not asked: the export has failed.
  if (!location_) return done(std::nullopt);
  dependencies_.exportTo(zv::fileUrl(location_->string()), done);
}

void ExportLogsButton::exported(std::uint64_t generation, Reply reply) {
  if (generation != generation_ || state_ != State::exporting) return;
  state_ = State::finished;
  output_ = exportOutcome(location_, reply);
  changed();
}

void ExportLogsButton::cancel() {
  // While authorizing or choosing this does nothing; those steps end through their own answers.
  if (!dialogShown()) return;
  ++generation_;
  toIdle();
}

void ExportLogsButton::toIdle() {
  state_ = State::idle;
  output_.reset();
  location_.reset();
  changed();
}

ProgressDialogLook ExportLogsButton::dialog() const {
  // The output is empty until the reply arrives, so the dialog has only its title while exporting.
  return ProgressDialogLook::of(std::string(kExportProgressTitle), output_);
}

}  // namespace wrenfield
