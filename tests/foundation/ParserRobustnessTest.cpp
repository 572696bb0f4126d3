// Feeds mutated copies of valid inputs (bit flips, truncations, inserted and
// overwritten bytes, repeated chunks) to every parser of untrusted text. The
// parsers must neither crash nor misbehave: whatever they accept must write
// back stably. The seed is fixed, so a failure repeats.
#include <gtest/gtest.h>

#include <random>

#include "foundation/LocalizedString.h"
#include "foundation/PropertyList.h"
#include "foundation/Url.h"

namespace quorvel {
namespace {

constexpr int kMutationsPerSample = 3000;

class Mutator {
 public:
  explicit Mutator(std::uint32_t seed) : random_(seed) {}

  Data mutate(const Data& original) {
    Data data = original;
    int steps = 1 + pick(3);
    for (int step = 0; step < steps; ++step) {
      switch (pick(6)) {
        case 0:  // flip one bit
          if (!data.empty()) data[pick(data.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
          break;
        case 1:  // truncate
          data.resize(pick(data.size() + 1));
          break;
        case 2: {  // insert bytes
          std::size_t at = pick(data.size() + 1);
          std::size_t count = 1 + pick(8);
          for (std::size_t i = 0; i < count; ++i)
            data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), interesting());
          break;
        }
        case 3:  // overwrite with an interesting byte
          if (!data.empty()) data[pick(data.size())] = interesting();
          break;
        case 4: {  // repeat a chunk
          if (data.empty()) break;
          std::size_t from = pick(data.size());
          std::size_t length = 1 + pick(std::min<std::size_t>(32, data.size() - from));
          Data chunk(data.begin() + static_cast<std::ptrdiff_t>(from),
                     data.begin() + static_cast<std::ptrdiff_t>(from + length));
          std::size_t at = pick(data.size() + 1);
          data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), chunk.begin(), chunk.end());
          break;
        }
        default:  // delete a range
          if (!data.empty()) {
            std::size_t from = pick(data.size());
            std::size_t length = 1 + pick(std::min<std::size_t>(16, data.size() - from));
            data.erase(data.begin() + static_cast<std::ptrdiff_t>(from),
                       data.begin() + static_cast<std::ptrdiff_t>(from + length));
          }
      }
    }
    return data;
  }

 private:
  std::size_t pick(std::size_t bound) {
    return bound == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_);
  }
  std::uint8_t interesting() {
    static const std::uint8_t kBytes[] = {0x00, 0x01, 0x0F, 0x10, 0x13, 0x14, 0x1F, 0x22, 0x4F, 0x5F, 0x6F,
                                          0x7F, 0x80, 0xA0, 0xAF, 0xD0, 0xDF, 0xFF, '%', '/', ':', '@',
                                          '[', ']', '<', '>', '"', '\\', '&', ';', '=', '.'};
    if (pick(4) == 0) return static_cast<std::uint8_t>(pick(256));
    return kBytes[pick(sizeof kBytes)];
  }
  std::mt19937 random_;
};

Value PropertyListSample() {
  Array many;
  for (int i = 0; i < 20; ++i) many.push_back(Value(i * 1000003));
  return Value(Dictionary{
      {"$archiver", "NSKeyedArchiver"},
      {"$version", 100000},
      {"$top", Dictionary{{"root", Uid{1}}}},
      {"$objects", Array{Value("$null"), Value(Dictionary{{"NS.string", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
                                                          {"$class", Uid{2}}}),
                         Value(Dictionary{{"$classname", "NSMutableString"},
                                          {"$classes", Array{Value("NSMutableString"), Value("NSString")}}})}},
      {"numbers", Array{Value(-1), Value(static_cast<unsigned long long>(UINT64_MAX)), Value(2.5), Value(true)}},
      {"date", Date(1234.0)},
      {"data", Data{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}},
      {"many", many},
      {"text", std::string(20, 'q')},
  });
}

TEST(ParserRobustness, BinaryPropertyListReaderSurvivesMutations) {
  Mutator mutator(20240601);
  Data sample = *PropertyList::writeBinary(PropertyListSample());
  ASSERT_FALSE(sample.empty());
  int accepted = 0;
  for (int i = 0; i < kMutationsPerSample; ++i) {
    Data mutated = mutator.mutate(sample);
    auto value = PropertyList::readBinary(mutated);
    if (!value) continue;
    ++accepted;
    Data written = *PropertyList::writeBinary(*value);
    ASSERT_FALSE(written.empty()) << i;
    auto again = PropertyList::readBinary(written);
    ASSERT_TRUE(again) << i;
    EXPECT_EQ(*PropertyList::writeBinary(*again), written) << i;
  }
  // Some mutations (in payload bytes) leave the list readable.
  EXPECT_GT(accepted, 0);
}

TEST(ParserRobustness, XmlPropertyListReaderSurvivesMutations) {
  Mutator mutator(7);
  Value sample = PropertyListSample();
  Data xml = *PropertyList::writeXml(sample);
  ASSERT_FALSE(xml.empty());
  int accepted = 0;
  for (int i = 0; i < kMutationsPerSample; ++i) {
    Data mutated = mutator.mutate(xml);
    auto value = PropertyList::readXml(mutated);
    if (!value) continue;
    ++accepted;
    Data written = *PropertyList::writeXml(*value);
    ASSERT_FALSE(written.empty()) << i;
    auto again = PropertyList::readXml(written);
    ASSERT_TRUE(again) << i << "\n" << StringFromData(written);
    EXPECT_EQ(*PropertyList::writeXml(*again), written) << i;
  }
  EXPECT_GT(accepted, 0);
}

TEST(ParserRobustness, UrlParserSurvivesMutations) {
  Mutator mutator(99);
  const char* samples[] = {
      "ftp://jane%40example.com:p%3Aa%2Fs%3Fs@ftp.example.com:21/dir/file?x=1#top",
      "http://[2001:db8::7%25eth0]:8080/a/./b/../c/",
      "file://localhost/Volumes/Backup%20Disk/",
      "a/./b/../c?q",
  };
  Url base = *Url::URLWithString("http://a/b/c/d;p?q");
  int accepted = 0;
  for (const char* sample : samples) {
    for (int i = 0; i < kMutationsPerSample / 2; ++i) {
      std::string text = StringFromData(mutator.mutate(DataFromString(sample)));
      auto url = Url::URLWithString(text);
      auto resolved = Url::URLWithString(text, base);
      EXPECT_EQ(url.has_value(), resolved.has_value()) << text;
      if (!url) continue;
      ++accepted;
      EXPECT_EQ(url->absoluteString(), text);
      // Whatever parsed must survive standardizing and parsing again.
      Url standard = url->standardized();
      if (standard.isEmpty()) continue;  // ".." standardizes to the empty reference
      auto reparsed = Url::URLWithString(standard.absoluteString());
      ASSERT_TRUE(reparsed) << text << " -> " << standard.absoluteString();
      EXPECT_EQ(reparsed->host(), url->host()) << text;
      EXPECT_EQ(reparsed->port(), url->port()) << text;
      EXPECT_EQ(reparsed->password(), url->password()) << text;
      if (resolved) {
        EXPECT_TRUE(Url::URLWithString(resolved->absoluteString())) << text;
      }
      auto unescaped = Url::unescape(text);
      if (unescaped) {
        EXPECT_EQ(Url::unescape(Url::escape(*unescaped, "/?")), unescaped) << text;
      }
    }
  }
  EXPECT_GT(accepted, 0);
}

TEST(ParserRobustness, StringsFileParserSurvivesMutations) {
  Mutator mutator(31337);
  Data sample = DataFromString(R"strings(/* comment */
"key" = "value with \"quotes\" and \U00e9 \UD83D\UDE00";
// line comment
unquoted = "x\n\t\\";
"same";
)strings");
  int accepted = 0;
  for (int i = 0; i < kMutationsPerSample; ++i) {
    Data mutated = mutator.mutate(sample);
    auto table = ParseStringsFile(StringFromData(mutated));
    if (table) ++accepted;
    else EXPECT_FALSE(table.status().message().empty());
    ParseStringsData(mutated);
  }
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace quorvel
