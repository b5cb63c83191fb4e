// Any request or reply line: the decoders never crash, and what they accept is encoded back
// into a line that decodes to the same message.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "velka/common/pipe_protocol.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);

    if (auto request = velka::common::decode_request(line)) {
        auto encoded = velka::common::encode_request(*request);
        check(encoded.has_value() && !encoded->empty() && encoded->back() == '\n');
        const std::string_view body(encoded->data(), encoded->size() - 1);
        check(body.find('\n') == std::string_view::npos);
        auto again = velka::common::decode_request(body);
        check(again.has_value() && *again == *request);
    } else {
        check(!request.error().message.empty());
    }

    if (auto response = velka::common::decode_response(line)) {
        std::string out;
        velka::common::encode_response(*response, out);
        check(out.find('\n') == std::string::npos);
        auto again = velka::common::decode_response(out);
        check(again.has_value() && *again == *response);
    }
    return 0;
}
