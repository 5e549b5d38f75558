#pragma once
// A playback controller for the Core link's command side, built without its tasks: a data folder
// whose settings choose the silent output and a runtime; `connect_to` registers it with a test
// Core and gives it a session token.

#include "output/config/data_files.h"
#include "output/link/controller.h"
#include "output/net/async_queue.h"
#include "output/net/runtime.h"
#include "tests/common/temp_dir.h"
#include "tests/e2e/test_core.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace test {

inline constexpr const char* kToken = "s3cr3t/token+x";
inline constexpr const char* kTokenEncoded = "s3cr3t%2Ftoken%2Bx";

class LinkFixture : public ::testing::Test {
protected:
    LinkFixture() {
        veltaro_output::config::Settings settings;
        settings.device = "null";
        (void)veltaro_output::config::save_settings(data_.path(), settings);
        veltaro_output::config::CoreRecord record;
        record.core_id = "core-7f3a";
        record.host = "127.0.0.1";
        std::array<std::uint8_t, 32> seed{};
        auto identity = veltaro_output::config::Identity::from_seed("out-00112233445566778899aabbccddeeff", seed);
        controller_ = std::make_shared<veltaro_output::link::PlaybackController>(
            data_.path(), record, std::nullopt, identity.device_id(), identity,
            veltaro_output::player::player_handle_new(data_.path()),
            std::make_shared<veltaro_output::link::CommandQueue>(runtime_->io().get_executor()),
            runtime_->blocking_pool());
        std::filesystem::create_directories(controller_->cache_dir);
    }

    // Registered with `core` and in a session with it.
    void connect_to(const TestCore& core) {
        {
            std::lock_guard lock(controller_->record_mutex);
            controller_->record.port = core.port();
            controller_->record.fingerprint = core.fingerprints().front();
        }
        std::lock_guard lock(controller_->session_token_mutex);
        controller_->session_token = kToken;
    }
    ~LinkFixture() override { veltaro_output::player::stop_playback(controller_->player_handle); }

    // Waits (at most 20 s) until the download of `path` has finished.
    static std::shared_ptr<engine::StreamState> wait_finished(const std::filesystem::path& path) {
        auto state = engine::StreamRegistry::global().find(path);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (state && !state->finished() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return state;
    }

    TempDir data_;
    std::unique_ptr<veltaro_output::net::Runtime> runtime_ = std::move(veltaro_output::net::build_runtime().value());
    std::shared_ptr<veltaro_output::link::PlaybackController> controller_;
};

}  // namespace test
