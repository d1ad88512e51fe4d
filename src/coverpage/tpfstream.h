// Reader of the binary component stream ("TPF0") in which the client workstations' page
// designer saves cover-page templates: one root component with its properties and its
// nested children, returned as a plain tree. Bounded: every length and count is checked
// against what is left of the input, and size, nesting depth and item count are capped,
// so a hostile file ends in an ETemplateError with a clear text, never a crash or a huge
// allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kv::server {

// Every failure to read, build or draw a cover-page template.
class ETemplateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TTpfLimits {
    size_t MaxBytes = size_t(32) << 20;  // whole stream
    int MaxDepth = 16;                   // nested components, lists and collections together
    size_t MaxItems = 200000;            // components, properties and values together
};

struct TTpfProperty;

// One property value. Texts are UTF-8 whatever their stored form (8-bit strings are read
// as Windows-1252, wide strings as UTF-16); binary data keeps its bytes.
struct TTpfValue {
    enum class Kind { Nil, Integer, Float, String, Ident, Boolean, Binary, Set, List, Collection };
    Kind kind = Kind::Nil;
    int64_t Integer = 0;
    double Float = 0;  // always finite
    bool Boolean = false;
    std::string Text;                 // String, Ident, Binary
    std::vector<std::string> Names;   // Set members
    std::vector<TTpfValue> Items;     // List items; Collection items (each a List of Props)
    std::vector<TTpfProperty> Props;  // the properties of one collection item
};

struct TTpfProperty {
    std::string Name;  // as stored, dotted for nested objects ("Font.Name")
    TTpfValue Value;
};

struct TTpfComponent {
    std::string ClassName;
    std::string Name;
    uint8_t Flags = 0;  // 1 inherited, 2 child position given, 4 inline
    std::vector<TTpfProperty> Properties;
    std::vector<TTpfComponent> Children;
};

// The root component of a stream that starts with "TPF0". Bytes after the root are
// ignored. Raises ETemplateError.
TTpfComponent ReadTpfStream(std::span<const uint8_t> bytes, const TTpfLimits& limits = {});
// The same from a file, refused before reading when it is larger than the limit.
TTpfComponent ReadTpfFile(const std::string& fileName, const TTpfLimits& limits = {});

// Letter case ignored, as the platform compares class and property names.
bool SameName(std::string_view a, std::string_view b);

}  // namespace kv::server
