#pragma once

#include <string_view>

namespace velka::api::detail {

// The PEM roots compiled in as the default trust anchors of the backend client.
std::string_view compiled_trust_anchors_pem();

// The PEM public key compiled in for the signed endpoint list.
std::string_view compiled_endpoint_list_key_pem();

}  // namespace velka::api::detail
