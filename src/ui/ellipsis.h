// How a folder-path label shortens a text that does not fit its width: not at all, with
// "..." at the end, or with "..." in the middle of a path so that its start and its last
// part stay in view. UI-free: the caller measures text in its own font.
#pragma once

#include <functional>
#include <string>

namespace kv::ui {

enum class TEllipsType { etNone, etEndEllips, etPathEllips };

// Width of a UTF-8 text as drawn.
using TextWidth = std::function<int(const std::string&)>;

// The text as drawn into `width`: unchanged when it fits or with etNone (the drawing clips
// it); otherwise shortened with "..." as `type` says. When even the shortest form is wider,
// that form is given and the drawing clips it.
std::string EllipsText(const std::string& text, TEllipsType type, int width, const TextWidth& measure);

}  // namespace kv::ui
