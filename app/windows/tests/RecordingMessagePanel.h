#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/windows/MessagePanel.h"

namespace trelvan::testing {

// What a panel was asked to do, readable after the controller owns the panel.
struct PanelRecord {
  std::vector<MessageWindowState> states;
  std::vector<std::string> html;
  std::vector<PanelAlert> alerts;
  std::function<void()> dismissAlert;  // the last alert's
  std::function<void()> endCertificates;
  int fadeIns = 0;
  int fadeOuts = 0;
  int toFront = 0;
  bool closed = false;

  const MessageWindowState& state() const { return states.back(); }
  // The user presses the alert's button.
  void pressAlertButton() {
    if (auto dismiss = std::exchange(dismissAlert, nullptr)) dismiss();
  }
};

// A panel that records, fading out at once.
class RecordingMessagePanel : public MessagePanel {
 public:
  explicit RecordingMessagePanel(std::shared_ptr<PanelRecord> record)
      : record_(std::move(record)) {}

  void update(const MessageWindowState& state) override { record_->states.push_back(state); }
  void showHtml(const std::string& html) override { record_->html.push_back(html); }
  void fadeIn() override { ++record_->fadeIns; }
  void fadeOut(std::function<void()> faded) override {
    ++record_->fadeOuts;
    faded();
  }
  void bringToFront() override { ++record_->toFront; }
  void showAlert(const PanelAlert& alert, std::function<void()> dismissed) override {
    record_->alerts.push_back(alert);
    record_->dismissAlert = std::move(dismissed);
  }
  void showCertificates(const std::vector<zv::Certificate>&, std::function<void()> ended) override {
    record_->endCertificates = std::move(ended);
  }
  void close() override { record_->closed = true; }

 private:
  std::shared_ptr<PanelRecord> record_;
};

}  // namespace trelvan::testing
