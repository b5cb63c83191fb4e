#pragma once

// Fixed texts the service answers with and the client recognises: one copy for both programs.

#include <string_view>

namespace velka::common {

inline constexpr std::string_view kSingboxMissing =
    "Не найден sing-box — программа, через которую работает VPN. Установите пакет sing-box и "
    "подключитесь снова.";

}  // namespace velka::common
