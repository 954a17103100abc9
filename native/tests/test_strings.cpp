/*
 * Checks a keyed 64-bit hash, its batch form and an id formatter by comparing results with fixed
 * expectations through expect. The hash tests build on one another: siphash24 is first held to the
 * known table, then serves as the reference for keyed_hashes. test_strings is the entry point and
 * runs the hash checks before the id checks.
 */
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "vantelo/strings.hpp"

namespace vantelo::tests {

namespace {

// The published SipHash-2-4 outputs for the key 00 01 .. 0f and the messages 00 01 .. of
// lengths 0 to 63.
constexpr std::uint64_t kSipVectors[64] = {
    0x726fdb47dd0e0e31ull, 0x74f839c593dc67fdull, 0x0d6c8009d9a94f5aull,
    0x85676696d7fb7e2dull, 0xcf2794e0277187b7ull, 0x18765564cd99a68dull,
    0xcbc9466e58fee3ceull, 0xab0200f58b01d137ull, 0x93f5f5799a932462ull,
    0x9e0082df0ba9e4b0ull, 0x7a5dbbc594ddb9f3ull, 0xf4b32f46226bada7ull,
    0x751e8fbc860ee5fbull, 0x14ea5627c0843d90ull, 0xf723ca908e7af2eeull,
    0xa129ca6149be45e5ull, 0x3f2acc7f57c29bdbull, 0x699ae9f52cbe4794ull,
    0x4bc1b3f0968dd39cull, 0xbb6dc91da77961bdull, 0xbed65cf21aa2ee98ull,
    0xd0f2cbb02e3b67c7ull, 0x93536795e3a33e88ull, 0xa80c038ccd5ccec8ull,
    0xb8ad50c6f649af94ull, 0xbce192de8a85b8eaull, 0x17d835b85bbb15f3ull,
    0x2f2e6163076bcfadull, 0xde4daaaca71dc9a5ull, 0xa6a2506687956571ull,
    0xad87a3535c49ef28ull, 0x32d892fad841c342ull, 0x7127512f72f27cceull,
    0xa7f32346f95978e3ull, 0x12e0b01abb051238ull, 0x15e034d40fa197aeull,
    0x314dffbe0815a3b4ull, 0x027990f029623981ull, 0xcadcd4e59ef40c4dull,
    0x9abfd8766a33735cull, 0x0e3ea96b5304a7d0ull, 0xad0c42d6fc585992ull,
    0x187306c89bc215a9ull, 0xd4a60abcf3792b95ull, 0xf935451de4f21df2ull,
    0xa9538f0419755787ull, 0xdb9acddff56ca510ull, 0xd06c98cd5c0975ebull,
    0xe612a3cb9ecba951ull, 0xc766e62cfcadaf96ull, 0xee64435a9752fe72ull,
    0xa192d576b245165aull, 0x0a8787bf8ecb74b2ull, 0x81b3e73d20b49b6full,
    0x7fa8220ba3b2eceaull, 0x245731c13ca42499ull, 0xb78dbfaf3a8d83bdull,
    0xea1ad565322a1a0bull, 0x60e61c23a3795013ull, 0x6606d7e446282b93ull,
    0x6ca4ecb15c5f91e1ull, 0x9f626da15c9625f3ull, 0xe51b38608ef25f57ull,
    0x958a324ceb064572ull,
};

void test_siphash() {
    using vantelo::strings::HashKey;
    using vantelo::strings::keyed_hashes;
    using vantelo::strings::siphash24;
    HashKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(i);
    }
    std::string message;
    bool all = true;
    for (std::size_t length = 0; length < 64; ++length) {
        // The message holds exactly length bytes here, since byte value length is appended only
        // after the comparison: at length 2 it is 00 01. Swapping the two steps would compare each
        // message with its neighbour's output. After a first mismatch the && skips further
        // hashing, and the loop yields one result.
        all = all && siphash24(message, key) == kSipVectors[length];
        message.push_back(static_cast<char>(length));
    }
    expect(all, "siphash24 gives the published outputs for lengths 0..63");
    // The explicit lengths matter: built from the bare literal, the view would stop at the NUL and
    // both sides would be the same two bytes. The table messages only reach byte value 62, so
    // bytes above 0x7f appear first here.
    expect(siphash24(std::string_view("\xff\x80\x00", 3), key) !=
               siphash24(std::string_view("\xff\x80", 2), key),
           "siphash24 reads high bytes and counts a trailing NUL");

    // The batch gives one hash per text, in order, and depends on the key.
    const std::string a(7, 'a'), b(8, 'b'), c(9, 'c');
    // Lengths 7, 8 and 9 sit around SipHash's 8-byte word: just short of one, exactly one, and one
    // byte over. The empty text covers no input, and a appears twice for the equality check below.
    // The views borrow from a, b and c, which must outlive them.
    const std::vector<std::string_view> texts{a, b, "", c, a};
    const auto hashes = keyed_hashes(texts, key);
    expect(hashes.size() == texts.size(), "keyed_hashes size");
    bool same = true;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        same = same && hashes[i] == siphash24(texts[i], key);
    }
    expect(same, "keyed_hashes matches siphash24 text by text");
    expect(hashes[0] == hashes[4] && hashes[0] != hashes[1], "equal texts, equal hashes");
    HashKey other = key;
    // Flips one bit in the last key byte, 0x0f to 0x0e, so a hash that ignored the end of the key
    // would be caught.
    other[15] ^= 1;
    expect(siphash24(a, other) != siphash24(a, key), "the hash depends on the key");
    expect(keyed_hashes(std::vector<std::string_view>{}, key).empty(), "no texts, no hashes");
}

}  // namespace

void test_strings() {
    test_siphash();
    using vantelo::strings::zero_padded_ids;
    // Numbers run from 0 to count - 1 and the width covers the digits alone, not the prefix or
    // suffix: 11 at width 3 becomes 011.
    auto ids = zero_padded_ids(12, 3, "id-", "_x");
    expect(ids.size() == 12, "size");
    expect(ids[0] == "id-000_x", "first");
    expect(ids[11] == "id-011_x", "last");
    auto unpadded = zero_padded_ids(3, std::nullopt, "", "");
    expect(unpadded[2] == "2", "no padding");
    // The width is a minimum. 101 ids are needed to reach 100, the first number with more digits
    // than the width of 2.
    auto narrow = zero_padded_ids(101, 2, "", "");
    expect(narrow[100] == "100", "longer numbers are kept whole");
    expect(zero_padded_ids(0, 4, "a", "b").empty(), "empty");
}

}  // namespace vantelo::tests
