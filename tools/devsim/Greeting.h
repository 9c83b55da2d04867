// The 12-byte greeting a driver sends to the local name service and to the secure-connection
// service: "TARV", the COM number (32-bit, low byte first), then four zero bytes; and the
// answers of the two services.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vsp::devsim {

inline constexpr size_t kGreetingSize = 12;

enum class GreetingResult { NeedMore, Ok, Malformed };

// Looks at the first bytes a service received. Ok once 12 bytes are there and they are a
// greeting; Malformed as soon as the bytes cannot become one.
GreetingResult ParseGreeting(const uint8_t* data, size_t size, uint32_t* comNumber,
                             std::string* error);
std::vector<uint8_t> MakeGreeting(uint32_t comNumber);

// Name service answer: "OK", two unused bytes (zero), then the address as a 32-bit number whose
// most significant byte is the first octet, sent low byte first (127.0.0.5 → 05 00 00 7F).
std::array<uint8_t, 8> MakeNameAnswer(uint32_t address);
// The refusals of both services, and the secure service's acceptance.
inline constexpr std::array<uint8_t, 2> kServiceRefusal{'N', 'O'};
inline constexpr std::array<uint8_t, 2> kServiceAccepted{'O', 'K'};

}  // namespace vsp::devsim
