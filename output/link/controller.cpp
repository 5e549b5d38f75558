#include "output/link/controller.h"

#include "output/link/controller_tasks.h"
#include "output/link/fetch.h"
#include "output/net/async_queue.h"
#include "output/net/runtime.h"

#include <boost/asio/io_context.hpp>

#include <system_error>

namespace veltaro_output::link {

void PendingCalls::insert(std::uint64_t id, std::shared_ptr<CallSlot> slot) {
    std::shared_ptr<CallSlot> replaced;
    {
        std::lock_guard lock(mutex_);
        auto& entry = slots_[id];
        replaced = std::move(entry);
        entry = std::move(slot);
    }
    if (replaced) replaced->close();
}

void PendingCalls::remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    slots_.erase(id);
}

bool PendingCalls::complete(std::uint64_t id, CallReply reply) {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(id);
    if (it == slots_.end()) return false;
    // A waiter that has given up is no error: the slot simply goes away.
    it->second->push(std::move(reply));
    it->second->close();
    slots_.erase(it);
    return true;
}

void PendingCalls::fail_all(const std::string& text) {
    std::lock_guard lock(mutex_);
    for (auto& [id, slot] : slots_) {
        slot->push(support::fail(text));
        slot->close();
    }
    slots_.clear();
}

PlaybackController::PlaybackController(std::filesystem::path data_dir_, config::CoreRecord record_,
                                       std::optional<config::FileStamp> core_json_stamp_, std::string device_id_,
                                       config::Identity signing_key_, player::PlayerHandle player_handle_,
                                       std::shared_ptr<CommandQueue> command_queue,
                                       boost::asio::thread_pool& blocking_pool_)
    : data_dir(std::move(data_dir_)),
      device_id(std::move(device_id_)),
      player_handle(std::move(player_handle_)),
      cache_dir(data_dir / "cache"),
      signing_key(std::move(signing_key_)),
      blocking_pool(blocking_pool_),
      record(std::move(record_)),
      command_sender(std::move(command_queue)),
      core_json_stamp(core_json_stamp_) {}

std::shared_ptr<PlaybackController> controller_new(net::Runtime& runtime, std::filesystem::path data_dir,
                                                   config::CoreRecord record,
                                                   std::optional<config::FileStamp> core_json_stamp,
                                                   std::string device_id, config::Identity signing_key,
                                                   player::PlayerHandle player_handle) {
    // Every controller starts without the tracks of an earlier one; a folder that cannot be
    // cleared or made is left as it is, and the first download reports the problem.
    clear_cache(data_dir / "cache");
    std::error_code ignored;
    std::filesystem::create_directories(data_dir / "cache", ignored);

    auto queue = std::make_shared<CommandQueue>(runtime.io().get_executor());
    auto controller = std::make_shared<PlaybackController>(std::move(data_dir), std::move(record), core_json_stamp,
                                                           std::move(device_id), std::move(signing_key),
                                                           std::move(player_handle), queue,
                                                           runtime.blocking_pool());
    spawn_controller_tasks(runtime, controller, std::move(queue));
    return controller;
}

bool send_to_core(PlaybackController& controller, const support::Json& message) {
    // The lock is held through serialisation and push, so concurrent texts enter the queue whole
    // and in lock order.
    std::lock_guard lock(controller.outgoing_mutex);
    if (!controller.outgoing) return false;
    return controller.outgoing->push(compact_json(message));
}

void give_up_controller(PlaybackController& controller) {
    controller.closed = true;
    // Every play and next still queued or under way is superseded: nothing may start playing
    // once the controller's playback has been stopped.
    controller.play_generation.fetch_add(1);
    std::shared_ptr<CommandQueue> sender;
    {
        std::lock_guard lock(controller.command_sender_mutex);
        sender = std::move(controller.command_sender);
    }
    if (sender) sender->close();
}

config::CoreRecord core_record_snapshot(PlaybackController& controller) {
    std::lock_guard lock(controller.record_mutex);
    return controller.record;
}

std::string compact_json(const support::Json& value) {
    // Invalid UTF-8 in a text is replaced rather than thrown on.
    return value.dump(-1, ' ', false, support::Json::error_handler_t::replace);
}

}  // namespace veltaro_output::link
