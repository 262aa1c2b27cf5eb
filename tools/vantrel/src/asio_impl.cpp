// The one translation unit that compiles Asio, its SSL support and Beast; every other file only
// includes their headers (see BOOST_*_SEPARATE_COMPILATION in the build).
//
// It also holds the generator behind our WebSocket masks and Sec-WebSocket-Key values, and puts
// it behind Beast's too (the benchmarks' bare readers use Beast's stream).
// Boost 1.81's "secure" generator steps its ChaCha block counter once per block but feeds it in
// as counter / 16, so every block repeats 16 times: masks and keys came round in a cycle of 16.
// Beast's generator is the pair prng_seed / make_prng of websocket/detail/prng.ipp; keeping that
// file out (its include guard, defined here) and defining the pair below puts ours in its place
// for every stream, the secure and the fast one alike.
#define BOOST_BEAST_WEBSOCKET_DETAIL_PRNG_IPP

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>

#include <openssl/rand.h>

#include "mask_source.hpp"

#include <cstdint>
#include <mutex>
#include <random>

namespace {

// Unpredictable 32-bit words that never repeat: a counter enciphered with Speck32/64 under a
// key drawn from the operating system's random source. A block cipher is a permutation, so no
// word comes twice until the counter has gone through all 2^32 values, when a new key is drawn.
class mask_source {
public:
    std::uint32_t next() {
        std::lock_guard lock(mutex_);
        if (counter_ == 0) {
            rekey();
        }
        return encipher(counter_++);
    }

private:
    static std::uint16_t ror(std::uint16_t x, int r) { return static_cast<std::uint16_t>((x >> r) | (x << (16 - r))); }
    static std::uint16_t rol(std::uint16_t x, int r) { return static_cast<std::uint16_t>((x << r) | (x >> (16 - r))); }

    void rekey() {
        std::uint16_t key[4];
        if (RAND_bytes(reinterpret_cast<unsigned char*>(key), sizeof(key)) != 1) {
            std::random_device device;  // the kernel's generator, when OpenSSL's cannot serve
            for (std::uint16_t& word : key) {
                word = static_cast<std::uint16_t>(device());
            }
        }
        // The Speck key schedule: key = (l2, l1, l0, k0).
        std::uint16_t l[rounds + 2];
        round_keys_[0] = key[3];
        l[0] = key[2];
        l[1] = key[1];
        l[2] = key[0];
        for (int i = 0; i < rounds - 1; ++i) {
            l[i + 3] = static_cast<std::uint16_t>((round_keys_[i] + ror(l[i], 7)) ^ i);
            round_keys_[i + 1] = static_cast<std::uint16_t>(rol(round_keys_[i], 2) ^ l[i + 3]);
        }
    }

    std::uint32_t encipher(std::uint32_t block) const {
        auto x = static_cast<std::uint16_t>(block >> 16);
        auto y = static_cast<std::uint16_t>(block);
        for (const std::uint16_t k : round_keys_) {
            x = static_cast<std::uint16_t>((ror(x, 7) + y) ^ k);
            y = static_cast<std::uint16_t>(rol(y, 2) ^ x);
        }
        return (static_cast<std::uint32_t>(x) << 16) | y;
    }

    static constexpr int rounds = 22;
    std::mutex mutex_;  // the test fixtures run Beast on threads of their own
    std::uint32_t counter_ = 0;
    std::uint16_t round_keys_[rounds] = {};
};

}  // namespace

std::uint32_t vantrel::detail::next_mask_word() {
    static mask_source source;
    return source.next();
}

namespace boost::beast::websocket::detail {

// Beast's seeding hook; the generator above needs no seed.
std::uint32_t const* prng_seed(std::seed_seq*) {
    static const std::uint32_t unused[8] = {};
    return unused;
}

generator make_prng(bool) {
    return &vantrel::detail::next_mask_word;
}

}  // namespace boost::beast::websocket::detail
