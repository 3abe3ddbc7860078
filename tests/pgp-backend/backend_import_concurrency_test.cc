// Sessions on several threads import into one "keys.db" at once: a save that finds the
// database being written waits for it instead of failing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine_harness.hh"
#include "exports.hh"
#include "synthetic_certs.hh"

namespace {

using namespace tavo_test;
using Tavo::Pgp::StringListItem;

constexpr int kThreads = 4;
constexpr std::uint32_t kCertsPerThread = 150;

TEST(ImportConcurrency, SessionsImportingAtOnceAllSucceed) {
    TempDir dir;
    const std::string directory = dir.str();
    std::atomic<int> failures{0};
    auto import_ring = [&](int thread) {
        EngineSession session;
        InitArgs args;
        args.session = session.handle();
        args.directory = directory.c_str();
        if (call_pgp_init(args) != 0) {
            ++failures;
            return;
        }
        for (std::uint32_t i = 0; i < kCertsPerThread; ++i) {
            // Every other certificate is shared with the next thread, so saves also race on
            // one fingerprint.
            const std::uint32_t seed = i % 2 == 0 ? 1000 * thread + i : 1000 * ((thread + 1) % kThreads) + i - 1;
            const auto bytes = synthetic_cert({.seed = seed + 1, .user_ids = {"U <u" + std::to_string(seed) + "@example.org>"}});
            if (pgp_import_keydata(session.handle(), reinterpret_cast<const char*>(bytes.data()), bytes.size(), nullptr,
                                   nullptr, nullptr) != 0x220) {
                ++failures;
            }
        }
        pgp_release(session.handle());
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(import_ring, t);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);

    EngineSession session;
    InitArgs args;
    args.session = session.handle();
    args.directory = directory.c_str();
    ASSERT_EQ(call_pgp_init(args), 0);
    StringListItem* all = nullptr;
    ASSERT_EQ(pgp_find_keys(session.handle(), "", &all), 0);
    std::size_t count = 0;
    while (all != nullptr) {
        StringListItem* next = all->next;
        ++count;
        std::free(all->value);
        std::free(all);
        all = next;
    }
    EXPECT_EQ(count, kThreads * kCertsPerThread / 2);
    EXPECT_EQ(pgp_release(session.handle()), 0);
}

}  // namespace
