#include "velka/core/tunnel/config_editor.hpp"

#include "json_edit.hpp"
#include "velka/common/json_reader.hpp"
#include "velka/common/json_writer.hpp"

namespace velka::core {

using namespace json_edit;

namespace {

// About the length of the compact text of `v` (escapes not counted), so that the output can be
// allocated once: growing a string of megabytes step by step costs more than writing it.
std::size_t written_size(const Value& v) {
    if (const auto* s = v.as_string()) return s->size() + 3;
    if (const auto* a = v.as_array()) {
        std::size_t n = 2;
        for (const Value& item : *a) n += written_size(item);
        return n;
    }
    if (const auto* o = v.as_object()) {
        std::size_t n = 2;
        for (const Member& m : *o) n += m.key.size() + 4 + written_size(m.value);
        return n;
    }
    return 24;
}

}  // namespace

ConfigEditor::ConfigEditor(std::string text) : text_(std::move(text)) {}
ConfigEditor::ConfigEditor(ConfigEditor&&) noexcept = default;
ConfigEditor& ConfigEditor::operator=(ConfigEditor&&) noexcept = default;
ConfigEditor::~ConfigEditor() = default;

Value* ConfigEditor::document() {
    if (!parsed_) {
        parsed_ = true;
        auto parsed = common::json::parse_value(text_);
        if (parsed) {
            doc_ = std::make_unique<Value>(std::move(*parsed));
        } else {
            parse_error_ = std::move(parsed.error().message);
        }
    }
    return doc_.get();
}

void ConfigEditor::mark_written() {
    written_ = true;
    // The text is given back only when no edit writes the document; megabytes need not wait.
    std::string().swap(text_);
}

std::string ConfigEditor::text() && {
    if (!written_) return std::move(text_);
    const std::size_t size = written_size(*doc_);
    std::string out;
    out.reserve(size + size / 16 + 64);
    common::json::Writer writer(std::move(out));
    common::json::write_value(writer, *doc_, common::json::KeyOrder::Ascending);
    return writer.take();
}

bool ConfigEditor::point_at_server(std::string_view server_code) {
    Value* root = document();
    const Value::Array* outbounds = array_of(member(root, "outbounds"));
    if (!outbounds) return false;
    bool tagged = false;
    for (const Value& o : *outbounds) {
        const std::string* tag = text_of(o.find("tag"));
        tagged = tagged || (tag && *tag == server_code);
    }
    Value* route = member(root, "route");
    if (!tagged || !route || !route->as_object()) return false;
    route->set("final", Value(server_code));
    if (Value::Array* servers = array_of(member(member(root, "dns"), "servers"))) {
        for (Value& server : *servers) {
            const std::string* tag = text_of(server.find("tag"));
            if (server.as_object() && tag && *tag == "vpn")
                server.set("detour", Value(server_code));
        }
    }
    mark_written();
    return true;
}

}  // namespace velka::core
