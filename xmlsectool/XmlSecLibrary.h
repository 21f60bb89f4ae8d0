#pragma once

#include <optional>
#include <string>

// The XML security library with its OpenSSL backend, set up for the life of the value. Library
// messages are collected rather than printed, so the tool writes one message of its own.
class XmlSecLibrary {
 public:
  // Nothing (with the reason in `failure`) when the library cannot be set up.
  static std::optional<XmlSecLibrary> start(std::string& failure);

  XmlSecLibrary(XmlSecLibrary&& other) noexcept : active_(other.active_) { other.active_ = false; }
  XmlSecLibrary(const XmlSecLibrary&) = delete;
  XmlSecLibrary& operator=(const XmlSecLibrary&) = delete;
  XmlSecLibrary& operator=(XmlSecLibrary&&) = delete;
  ~XmlSecLibrary();

  // The library's first message since the last call; empty when there was none.
  static std::string takeMessages();

 private:
  XmlSecLibrary() : active_(true) {}
  bool active_;
};
