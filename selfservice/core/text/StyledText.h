#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wrenfield {

// The colours command output may carry. The shell maps each role to a palette colour; the core
// never says how a role looks.
enum class ColorRole {
    primary,  // success and plain text
    red,      // failure and removal
    green,    // addition
    gray,     // finished titles
    blue,     // advice
};

struct StyledRun {
    std::string text;  // UTF-8, shown exactly as it is: never interpreted as markup
    ColorRole role = ColorRole::primary;

    bool operator==(const StyledRun&) const = default;
};

// Text whose runs may each carry a foreground colour.
class StyledText {
public:
    StyledText() = default;
    explicit StyledText(std::string text, ColorRole role = ColorRole::primary);

    StyledText& append(std::string_view text, ColorRole role = ColorRole::primary);
    StyledText& append(const StyledText& other);

    const std::vector<StyledRun>& runs() const { return runs_; }
    std::string plainText() const;
    bool empty() const;

    bool operator==(const StyledText&) const = default;

private:
    std::vector<StyledRun> runs_;
};

}  // namespace wrenfield
