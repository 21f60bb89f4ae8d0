#pragma once

namespace trelvan {

// "webview.css": the style every message links, within what Qt's HTML view reads.
inline constexpr const char* kWebviewStyleSheet = R"(body { font-size: 13px; }
h1 { font-size: 18px; font-weight: bold; }
h2 { font-size: 15px; font-weight: bold; }
table { border-width: 0; }
td { padding: 2px 6px 2px 0; vertical-align: top; }
a { color: #0a64d8; }
)";

}  // namespace trelvan
