// Helpers shared by the checksum, digest and cipher tests.
#ifndef TESTS_LIBMXUTIL_ALGO_TEST_UTIL_H
#define TESTS_LIBMXUTIL_ALGO_TEST_UTIL_H

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "libmxutil/cpu.h"

namespace kvtest {

inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = uint8_t(rng());
    return v;
}

inline std::vector<uint8_t> from_hex(const std::string &hex)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        v.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return v;
}

inline std::string to_hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Lengths 0..300 and around the larger powers of two, where block and
// vector loops change over.
inline std::vector<size_t> interesting_lengths()
{
    std::vector<size_t> v;
    for (size_t n = 0; n <= 300; n++)
        v.push_back(n);
    for (size_t base : {511u, 1023u, 4095u, 5551u, 65535u, 1u << 20})
        for (size_t d = 0; d < 3; d++)
            v.push_back(base + d);
    return v;
}

// Runs the test body once with the detected processor features and once
// with none, so that both the optimised and the plain paths are checked.
class CpuFlagsSweep : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        if (!GetParam())
            mx_force_cpu_flags(0);
    }
    void TearDown() override { mx_force_cpu_flags(-1); }
};

inline std::string cpu_sweep_name(const ::testing::TestParamInfo<bool> &info)
{
    return info.param ? "detected" : "plain";
}

} // namespace kvtest

#endif
