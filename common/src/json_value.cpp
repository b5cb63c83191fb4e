/*
 * Holds JSON as a tree of Value nodes and moves it between text and memory. parse_value reads a
 * whole text through read_value, which calls itself for nested items and lets the Reader check
 * syntax and depth; write_value walks a tree the same way into a Writer, and to_string wraps that
 * for a string result. Objects are vectors of members in written order, so lookup is a linear
 * search, and duplicate keys are merged only once the whole object is read.
 */
#include "velka/common/json_value.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

namespace velka::common::json {
namespace {

// Would be printed only on a type mismatch, which read_value rules out by looking at the first
// byte before each call.
constexpr Expected kAnyValue{"any valid JSON value"};

// About the length of the compact text of `v` (escapes not counted).
std::size_t written_size(const Value& v) {
    // Two quotes and a comma on top of the text; each object member below adds 4 for the quotes,
    // colon and comma around its key.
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

// A key given twice keeps its first place and its last value.
void merge_duplicate_keys(Value::Object& members) {
    if (members.size() < 2) return;
    std::vector<std::size_t> order(members.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Equal keys end up side by side, in input order because ties go to the index. For
    // {"a":1,"b":2,"a":3} order is 0, 2, 1; member 0 takes the value 3, member 2 is dropped, and
    // the result is {"a":3,"b":2}.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return members[a].key != members[b].key ? members[a].key < members[b].key : a < b;
    });
    std::vector<bool> drop(members.size(), false);
    bool any = false;
    for (std::size_t i = 0; i + 1 < order.size();) {
        std::size_t j = i + 1;
        while (j < order.size() && members[order[j]].key == members[order[i]].key) ++j;
        if (j - i > 1) {
            members[order[i]].value = std::move(members[order[j - 1]].value);
            for (std::size_t k = i + 1; k < j; ++k) drop[order[k]] = true;
            any = true;
        }
        i = j;
    }
    if (!any) return;
    std::size_t out = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (drop[i]) continue;
        // Avoids moving a member onto itself, which could lose its content.
        if (out != i) members[out] = std::move(members[i]);
        ++out;
    }
    members.resize(out);
}

}  // namespace

bool Value::to_f64(double& out) const {
    if (const auto* u = std::get_if<std::uint64_t>(&data_)) {
        out = static_cast<double>(*u);
    } else if (const auto* i = std::get_if<std::int64_t>(&data_)) {
        out = static_cast<double>(*i);
    } else if (const auto* d = std::get_if<double>(&data_)) {
        out = *d;
    } else {
        return false;
    }
    return true;
}

// A null result means either that this is no object or that the key is absent.
const Value* Value::find(std::string_view key) const {
    const Object* members = as_object();
    if (members == nullptr) return nullptr;
    for (const Member& m : *members) {
        if (m.key == key) return &m.value;
    }
    return nullptr;
}

Value* Value::find(std::string_view key) {
    return const_cast<Value*>(std::as_const(*this).find(key));
}

// A value that is not an object is first replaced by an empty one, losing what it held. An
// existing key keeps its place and gets the new value. The returned reference, like a pointer from
// find, is good only until the object gains another member.
Value& Value::set(std::string_view key, Value v) {
    if (as_object() == nullptr) data_ = Object{};
    Object& members = *as_object();
    for (Member& m : members) {
        if (m.key == key) {
            m.value = std::move(v);
            return m.value;
        }
    }
    members.push_back(Member{std::string(key), std::move(v)});
    return members.back().value;
}

// Assigns `out` only after the value has been read whole, so a failure leaves it as it was.
// Recursion ends at the latest when begin_object or begin_array reports the depth limit.
Status read_value(Reader& r, Value& out) {
    const int c = r.peek();
    switch (c) {
        case '{': {
            if (auto st = r.begin_object(kAnyValue); !st) return st;
            Value::Object members;
            std::string_view key;
            for (;;) {
                auto more = r.next_key(key);
                if (!more) return std::unexpected(std::move(more.error()));
                if (!*more) break;
                // The key is copied at once because its view may lie in a buffer the Reader reuses
                // for keys inside the nested value. `m` stays valid through the recursive call, as
                // nothing is added to `members` until it returns.
                Member& m = members.emplace_back(Member{std::string(key), Value{}});
                if (auto st = r.read_colon(); !st) return st;
                if (auto st = read_value(r, m.value); !st) return st;
            }
            if (auto st = r.end_object(); !st) return st;
            merge_duplicate_keys(members);
            out = Value(std::move(members));
            return {};
        }
        case '[': {
            if (auto st = r.begin_array(kAnyValue); !st) return st;
            Value::Array items;
            for (;;) {
                auto more = r.next_element();
                if (!more) return std::unexpected(std::move(more.error()));
                if (!*more) break;
                if (auto st = read_value(r, items.emplace_back()); !st) return st;
            }
            if (auto st = r.end_array(); !st) return st;
            out = Value(std::move(items));
            return {};
        }
        case '"': {
            std::string text;
            if (auto st = r.read_string(text); !st) return st;
            out = Value(std::move(text));
            return {};
        }
        case 't':
        case 'f': {
            bool b = false;
            if (auto st = r.read_bool(b); !st) return st;
            out = Value(b);
            return {};
        }
        case 'n': {
            if (auto st = r.read_null_if_present(); !st)
                return std::unexpected(std::move(st.error()));
            out = Value(nullptr);
            return {};
        }
        default:
            break;
    }
    if (c == -1) return std::unexpected(r.error_peek("EOF while parsing a value"));
    if (c != '-' && (c < '0' || c > '9')) return std::unexpected(r.error_peek("expected value"));
    auto n = r.read_number(kAnyValue);
    if (!n) return std::unexpected(std::move(n.error()));
    switch (n->kind) {
        case Number::Kind::Unsigned:
            out = Value(n->u);
            break;
        case Number::Kind::Signed:
            out = Value(n->i);
            break;
        case Number::Kind::Float:
            out = Value(n->f);
            break;
    }
    return {};
}

// finish() refuses whatever follows the value except white space, so `1 2` is an error and not 1.
Result<Value> parse_value(std::string_view bytes) {
    Reader reader(bytes);
    Value value;
    if (auto st = read_value(reader, value); !st) return std::unexpected(std::move(st.error()));
    if (auto st = reader.finish(); !st) return std::unexpected(std::move(st.error()));
    return value;
}

// Uses the same wording as Reader::invalid_type, so a mismatch found in a stored value reads like
// one found while parsing.
std::string describe_value(const Value& value) {
    struct Visitor {
        std::string operator()(std::nullptr_t) const { return "null"; }
        std::string operator()(bool b) const { return b ? "boolean `true`" : "boolean `false`"; }
        std::string operator()(std::uint64_t n) const {
            return describe_number({.kind = Number::Kind::Unsigned, .u = n});
        }
        std::string operator()(std::int64_t n) const {
            return describe_number({.kind = Number::Kind::Signed, .i = n});
        }
        std::string operator()(double d) const {
            return describe_number({.kind = Number::Kind::Float, .f = d});
        }
        std::string operator()(const std::string& s) const { return describe_string(s); }
        std::string operator()(const Value::Array&) const { return "sequence"; }
        std::string operator()(const Value::Object&) const { return "map"; }
    };
    return std::visit(Visitor{}, value.data());
}

void write_value(Writer& w, const Value& value, KeyOrder order) {
    struct Visitor {
        Writer& w;
        KeyOrder order;
        void operator()(std::nullptr_t) const { w.null(); }
        void operator()(bool b) const { w.boolean(b); }
        void operator()(std::uint64_t n) const { w.u64(n); }
        void operator()(std::int64_t n) const { w.i64(n); }
        void operator()(double d) const { w.f64(d); }
        void operator()(const std::string& s) const { w.string(s); }
        void operator()(const Value::Array& items) const {
            w.begin_array();
            for (const Value& item : items) write_value(w, item, order);
            w.end_array();
        }
        void operator()(const Value::Object& members) const {
            w.begin_object();
            if (order == KeyOrder::Ascending) {
                // Pointers are sorted because the value is const, and this way no member is
                // copied. std::string compares bytes as unsigned, so `Z` comes before `a`, and
                // keys starting with a non-ASCII character come after both.
                std::vector<const Member*> sorted;
                sorted.reserve(members.size());
                for (const Member& m : members) sorted.push_back(&m);
                // Pointers into one vector keep equal keys in their stored order.
                std::sort(sorted.begin(), sorted.end(), [](const Member* a, const Member* b) {
                    return a->key != b->key ? a->key < b->key : a < b;
                });
                for (const Member* m : sorted) {
                    w.key(m->key);
                    write_value(w, m->value, order);
                }
            } else {
                for (const Member& m : members) {
                    w.key(m.key);
                    write_value(w, m.value, order);
                }
            }
            w.end_object();
        }
    };
    std::visit(Visitor{w, order}, value.data());
}

std::string to_string(const Value& value, KeyOrder order) {
    // Room for the whole text at once: growing a string of megabytes step by step copies it over
    // and over, and every fresh page costs a fault.
    const std::size_t size = written_size(value);
    std::string out;
    // The margin leaves room for what written_size does not count, such as escapes. For {"a":1}
    // the estimate is 2 + (1 + 4 + 24) = 31, so 31 + 1 + 64 = 96 bytes are asked for.
    out.reserve(size + size / 16 + 64);
    Writer w(std::move(out));
    write_value(w, value, order);
    return w.take();
}

}  // namespace velka::common::json
