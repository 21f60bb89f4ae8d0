#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "selfservice/core/screens/command/Completion.h"
#include "selfservice/core/screens/command/ProgressDialog.h"
#include "selfservice/core/text/DisplayLocale.h"
#include "selfservice/core/text/StyledText.h"

namespace wrenfield {

// Where the save panel starts: a folder every user may write to, as for the control tool.
inline constexpr std::string_view kDefaultArchiveFolder = "/var/tmp";

// "Dravik <version> Agent Logs <date>", the date as `logArchiveNameDate` writes it; no extension.
std::string defaultArchiveName(std::string_view version,
                               std::chrono::system_clock::time_point moment,
                               const DisplayLocale& locale);

// The export's output: "Export to file '<path>' completed." (primary) or "... failed." (red),
// with "<unknown>" for an absent path, then the blue reminder to switch diagnostic logging off.
StyledText exportOutcome(const std::optional<std::filesystem::path>& path, Reply reply);

// What the save panel is asked with, and what it answers.
struct SavePanelRequest {
  std::filesystem::path directory;
  std::string proposedName;
};
struct SavePanelAnswer {
  bool ok = false;                              // any other response ends the export unheard
  std::optional<std::filesystem::path> chosen;  // OK may still come without a location
};

// "Export...": after authorization the save panel, then the progress dialog while the core
// daemon writes the archive, then the outcome until "Close". "Cancel" (and "Close") return to
// idle at once, forgetting the output and the location; an export answer that arrives after
// that is dropped (generations, as for the command button). Lives on the main executor.
class ExportLogsButton : public std::enable_shared_from_this<ExportLogsButton> {
 public:
  enum class State { idle, authorizing, choosing, exporting, finished };

  struct Dependencies {
    AuthorizedPress authorize;
    // Shows the save panel on the main window; answers not-OK when there is no main window.
    std::function<void(SavePanelRequest, Completion<SavePanelAnswer>)> choose;
    // exportLogsTo:with: with the location's file URL.
    std::function<void(std::string url, Completion<Reply>)> exportTo;
    // The proposed name, made when the panel opens.
    std::function<std::string()> proposedName;
  };

  static std::shared_ptr<ExportLogsButton> create(Dependencies dependencies);
  ExportLogsButton(const ExportLogsButton&) = delete;
  ExportLogsButton& operator=(const ExportLogsButton&) = delete;

  void setOnChange(std::function<void()> changed);
  void press();
  // The progress dialog's "Cancel" and "Close".
  void cancel();

  State state() const { return state_; }
  bool buttonEnabled() const { return state_ == State::idle; }
  bool dialogShown() const { return state_ == State::exporting || state_ == State::finished; }
  const std::optional<StyledText>& output() const { return output_; }
  const std::optional<std::filesystem::path>& location() const { return location_; }
  ProgressDialogLook dialog() const;

 private:
  explicit ExportLogsButton(Dependencies dependencies);
  void authorized(std::uint64_t generation, bool granted);
  void chosen(std::uint64_t generation, SavePanelAnswer answer);
  void exported(std::uint64_t generation, Reply reply);
  void toIdle();
  void changed() const;

  Dependencies dependencies_;
  std::function<void()> onChange_;
  State state_ = State::idle;
  std::optional<StyledText> output_;
  std::optional<std::filesystem::path> location_;
  std::uint64_t generation_ = 0;
};

inline constexpr std::string_view kExportTitle = "Export...";
inline constexpr std::string_view kSavePanelTitle = "Save Log Archive";
inline constexpr std::string_view kSavePanelMessage =
    "Choose a folder and a name for the log archive if needed.";
inline constexpr std::string_view kSavePanelNameLabel = "Log archive:";
inline constexpr std::string_view kExportProgressTitle =
    "Exporting Agent logs. This may take a few minutes, please be patient...";

}  // namespace wrenfield
