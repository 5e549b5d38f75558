/*
 * Sends numbered calls to the Core and suspends the calling coroutine until a reply arrives or the
 * limit passes. A call puts a slot under its id into the controller's pending calls, queues the
 * message and waits on that slot, which is filled through the same id. Announcing the device is
 * one such call, whose success also raises the flag for a new status report.
 */
#include "output/link/calls.h"

#include "output/net/async_queue.h"
#include "output/net/text_filters.h"
#include "support/log.h"

#include <boost/asio/this_coro.hpp>

namespace veltaro_output::link {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "veltaro_output::link";
constexpr const char* kNotConnected = "Core에 연결되어 있지 않아요";
constexpr const char* kNoAnswer = "Core가 응답하지 않아요";

void log_attach(const std::string& name, const CallReply& reply) {
    if (!reply) {
        support::log_warn(kTarget, "재생 기기로 연결하지 못함: {}", net::strip_control_chars(reply.error().text));
        return;
    }
    auto zone = support::json_field<std::string>(*reply, "zoneId");
    support::log_info(kTarget, "재생 기기로 연결: {} (존 {})", name, net::strip_control_chars(zone.value_or("?")));
}

}  // namespace

asio::awaitable<CallReply> call_core(PlaybackController& controller, const std::string& method, support::Json params,
                                     std::chrono::milliseconds limit) {
    // fetch_add returns the old value, so the first id is 1 and concurrent calls get different
    // ids.
    const auto id = controller.call_id_counter.fetch_add(1);
    // In place before the message leaves, so an immediate answer finds it.
    auto slot = std::make_shared<CallSlot>(co_await asio::this_coro::executor);
    controller.pending_calls.insert(id, slot);
    if (!send_to_core(controller, {{"id", id}, {"method", method}, {"params", std::move(params)}, {"type", "call"}})) {
        // Nothing was queued, so no result will come to take this slot out.
        controller.pending_calls.remove(id);
        co_return support::fail(kNotConnected);
    }
    auto reply = co_await net::pop_within(*slot, limit);
    if (reply && *reply) co_return std::move(**reply);
    // Timed out, or the slot was dropped without an answer: a late result finds no slot.
    controller.pending_calls.remove(id);
    co_return support::fail(kNoAnswer);
}

// Controller and name are held by value, which keeps them alive across the wait; call_core itself
// takes references.
asio::awaitable<void> attach_renderer(std::shared_ptr<PlaybackController> controller, std::string name,
                                      std::chrono::milliseconds limit) {
    const std::string method = "renderer_attach";
    support::Json params = {{"name", name}};
    auto reply = co_await call_core(*controller, method, std::move(params), limit);
    log_attach(name, reply);
    // Also when info lines are not written.
    if (reply) controller->status_resend = true;
}

}  // namespace veltaro_output::link
