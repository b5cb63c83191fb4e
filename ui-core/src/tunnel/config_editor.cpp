/*
 * Holds one configuration text and edits it as a parsed JSON tree. The text is parsed on the first
 * call that needs the document, and later edits work on that same tree. An edit that writes to the
 * tree calls mark_written, after which text() serializes the tree instead of handing back the
 * original string. Text that does not parse leaves the tree null, and text() then returns it as it
 * came.
 */
#include "velka/core/tunnel/config_editor.hpp"

#include <span>

#include "json_edit.hpp"
#include "velka/common/json_reader.hpp"
#include "velka/core/tunnel/config_edits.hpp"

namespace velka::core {

using namespace json_edit;

ConfigEditor::ConfigEditor(std::string text) : text_(std::move(text)) {}
ConfigEditor::ConfigEditor(ConfigEditor&&) noexcept = default;
ConfigEditor& ConfigEditor::operator=(ConfigEditor&&) noexcept = default;
ConfigEditor::~ConfigEditor() = default;

Value* ConfigEditor::document() {
    // parsed_ is set whatever the outcome, so bad text is tried once, and the emptied text_ is not
    // parsed again after mark_written.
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

// Needs a document that parsed, because text() dereferences doc_ from then on.
void ConfigEditor::mark_written() {
    written_ = true;
    // The text is given back only when no edit writes the document; megabytes need not wait.
    std::string().swap(text_);
}

std::string ConfigEditor::text() && {
    if (!written_) return std::move(text_);
    return common::json::to_string(*doc_, common::json::KeyOrder::Ascending);
}

std::optional<std::string> ConfigEditor::pool_in_use() {
    Value* root = document();
    const Value::Array* outbounds = array_of(member(root, "outbounds"));
    if (!outbounds || outbounds->empty()) return std::nullopt;
    const auto tagged = [outbounds](const std::string* tag) -> const Value* {
        if (!tag) return nullptr;
        for (const Value& o : *outbounds)
            if (const std::string* t = text_of(o.find("tag")); t && *t == *tag) return &o;
        return nullptr;
    };
    // Without route.final the search starts at the first outbound; a final that is not a string or
    // names no outbound gives no pool. With final "auto" naming a selector whose default is "de",
    // the second pass looks at the outbound tagged "de".
    const Value* final_tag = member(member(root, "route"), "final");
    const Value* at = final_tag ? tagged(text_of(final_tag)) : &outbounds->front();
    // Selectors may name selectors; a ring of them names no pool.
    for (std::size_t hops = 0; at && hops <= outbounds->size(); ++hops) {
        if (!has_type(*at, "selector")) {
            std::span<const Value> one(at, 1);
            return next_proxy_outbound_tag(one);
        }
        if (const Value* chosen = at->find("default")) {
            at = tagged(text_of(chosen));
        } else {
            const Value* members = at->find("outbounds");
            const Value::Array* list = members ? members->as_array() : nullptr;
            at = list && !list->empty() ? tagged(text_of(&list->front())) : nullptr;
        }
    }
    return std::nullopt;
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
    // Every check comes before the first set, so a false return leaves the document as it was,
    // with no half-made switch.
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
