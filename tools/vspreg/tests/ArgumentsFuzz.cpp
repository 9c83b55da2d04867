// Splits arbitrary bytes into command-line words (at NUL bytes) and parses them, then feeds the
// words to the key-name and data parsers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/vspreg/Arguments.h"
#include "tools/vspreg/DataText.h"
#include "tools/vspreg/KeyName.h"

using namespace vsp::vspreg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0)
      words.emplace_back();
    else
      words.back().push_back(static_cast<char>(data[i]));
  }
  (void)ParseArguments(words);
  for (const std::string& word : words) {
    std::string path, error;
    (void)ParseKeyName(word, &path, &error);
    for (uint32_t type : {0u, 1u, 2u, 3u, 4u, 7u, 11u}) {
      std::vector<uint8_t> bytes;
      const auto valueType = static_cast<vsp::registry::ValueType>(type);
      if (EncodeData(valueType, word, words.size() > 1 ? words[1] : "", &bytes, &error)) {
        (void)DisplayData(valueType, bytes);
      }
    }
  }
  return 0;
}
