/*
 * Runs one connection to the Core from dialing to close and returns the reason it ended. After the
 * websocket handshake, the Core's challenge is answered with a signature, and only its ready reply
 * makes the session visible to the rest of the program through the controller's token, address and
 * outgoing queue. From then on a writer coroutine drains that queue into the socket, while the
 * running loop takes incoming frames and passes commands and call results to the controller. Disk
 * checks run on the blocking pool and report back through a mutex-guarded result. Closing
 * withdraws the queue and token first, then fails waiting calls and stops the writer.
 */
#include "output/link/session.h"

#include "output/link/calls.h"
#include "output/link/core_messages.h"
#include "output/link/registration.h"
#include "output/link/websocket.h"
#include "output/net/address.h"
#include "output/net/async.h"
#include "support/core_constants.h"
#include "support/encoding.h"
#include "support/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

namespace veltaro_output::link {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "veltaro_output::link";

// Reasons a SessionEnd carries, except kConnectionLost, which goes to the calls still waiting for
// a reply when the session closes.
constexpr const char* kNoAnswer = "Core가 응답하지 않아요";
constexpr const char* kOtherCore = "다른 Core가 응답했어요";
constexpr const char* kClosedByCore = "Core가 연결을 닫았어요";
constexpr const char* kRevoked = "Core에서 이 기기의 연결을 해제했어요";
constexpr const char* kRenamed = "이름이 바뀌어 다시 연결해요";
constexpr const char* kConnectionLost = "Core와 연결이 끊겼어요";

struct Dialed {
    net::CoreConnection connection;
    // A bare host when the stored, rediscovered or tailnet address answered; host and port
    // together for an outside entry.
    std::string answered_address;
};

// Tries the addresses one after another and returns the first that connects: stored, rediscovered,
// tailnet, outside. Each try demands the same stored fingerprint, so a changed address never means
// a changed Core identity. `first_failure` receives the stored address's error alone and is set
// even when a later try succeeds; it means something only when nothing is returned.
asio::awaitable<std::optional<Dialed>> dial(const std::shared_ptr<PlaybackController>& controller,
                                            const SessionEnv& env, std::string& first_failure) {
    // A copy, so the address lists walked below stay as they are while other code changes the
    // controller's record.
    const auto record = core_record_snapshot(*controller);
    const auto& timings = env.timings.net;
    auto stored = co_await net::connect_core(record.host, record.port, record.fingerprint, timings);
    if (stored) co_return Dialed{std::move(*stored), record.host};
    first_failure = stored.error().text;

    std::optional<net::DiscoveredCore> found;
    // The search needs both a function and a pool to run it on; without either, dialing goes
    // straight on to the tailnet entries.
    if (env.rediscover && env.blocking_pool) {
        // By reference: this frame waits for the job (g++ 12 frees an init-captured text twice here).
        found = co_await net::run_blocking(*env.blocking_pool, [&env, &record] {
            try {
                return env.rediscover(record.core_id);
            } catch (...) {
                return std::optional<net::DiscoveredCore>{};  // a failed search found nothing
            }
        });
    }
    if (found) {
        // Dialed even when it is the stored address: the Core may have come up meanwhile.
        auto moved = co_await net::connect_core(found->host, found->port, record.fingerprint, timings);
        if (moved) {
            support::log_info(kTarget, "Core의 주소가 바뀌어 새 주소로 연결: {}", found->host);
            // Only a rediscovered address replaces the stored one, so the next dial starts with
            // it. A tailnet or outside address that answers leaves the stored host as it was.
            update_core_address(controller, found->host, found->port);
            co_return Dialed{std::move(*moved), found->host};
        }
    }
    for (const auto& entry : record.tailnet) {
        // This host was already tried with the same port as the stored address.
        if (entry == record.host) continue;
        auto tailnet = co_await net::connect_core(entry, record.port, record.fingerprint, timings);
        if (tailnet) co_return Dialed{std::move(*tailnet), entry};
    }
    for (const auto& entry : record.outside) {
        // Outside entries bring their own port, unlike tailnet entries, which use the record's.
        // One that does not parse is skipped and the rest are still tried.
        auto parsed = net::parse_core_address(entry);
        if (!parsed) continue;
        auto outside = co_await net::connect_core(parsed->host, parsed->port, record.fingerprint, timings);
        if (outside) co_return Dialed{std::move(*outside), net::format_host_port(parsed->host, parsed->port)};
    }
    co_return std::nullopt;
}

// Sends what the queue holds, one item at a time, until it is told to stop or a send fails, then
// closes the connection. It shares ownership of socket and queue because it can outlast the
// session's wait for it in close_session.
asio::awaitable<void> ws_writer_task(std::shared_ptr<CoreSocket> socket, std::shared_ptr<OutgoingQueue> queue) {
    for (;;) {
        auto item = co_await queue->pop();
        // An empty string is the stop mark that close_session pushes, so it is never sent as a
        // message.
        if (!item || item->empty()) break;
        // The running loop queues this marker when a ping arrives; here it becomes a pong control
        // frame instead of text.
        if (*item == kPongSentinel) {
            auto [ec] = co_await socket->ws.async_pong({}, asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            continue;
        }
        if (!co_await send_text(*socket, *item)) break;
    }
    // Later pushes find the queue closed.
    queue->close();
    // The error comes back as a value instead of an exception, so a failed close still reaches the
    // drop below.
    auto [ec] = co_await socket->ws.async_close(socket->close_code, asio::as_tuple(asio::use_awaitable));
    (void)ec;
    // The reader's read ends with the connection.
    socket->drop();
}

// What the session's file checks compare with: the stamps and the name it started with.
struct SessionFiles {
    std::optional<config::FileStamp> output_json_stamp;
    std::string device_name;
};

SessionFiles read_session_files(const std::filesystem::path& data_dir) {
    // Braces evaluate left to right, so the stamp is taken before the name is read. If the file is
    // written between the two, the stamp is already outdated and the next check compares the name
    // again; the other order could miss a rename.
    return {config::file_stamp(data_dir, "output.json"),
            config::device_display_name(config::load_settings(data_dir))};
}

// The session's look at core.json and output.json, on the blocking pool: the loop starts one when
// it is due and none is under way, and takes its outcome at a later turn, so a slow disk delays the
// outcome and nothing else.
class FileChecks {
public:
    FileChecks(std::shared_ptr<PlaybackController> controller, config::CoreRecord session_record, SessionFiles files)
        : shared_(std::make_shared<Shared>(std::move(controller), std::move(session_record), std::move(files))) {}

    void start() {
        {
            std::lock_guard lock(shared_->mutex);
            // One check at a time: a start that falls due while a check is still running is
            // skipped, not queued.
            if (shared_->running) return;
            shared_->running = true;
        }
        asio::post(shared_->controller->blocking_pool, [shared = shared_] {
            // Runs without the mutex, so the session loop calling outcome() never waits for the
            // disk. That works because check reads only fields that are set once at construction.
            auto end = check(*shared);
            std::lock_guard lock(shared->mutex);
            shared->running = false;
            // The first reason found stays; a later check cannot replace or clear it.
            if (end && !shared->end) shared->end = std::move(end);
        });
    }

    std::optional<SessionEnd> outcome() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->end;
    }

private:
    // Owned jointly by FileChecks and the job on the pool, so a check still running when the
    // session ends keeps valid data to work on.
    struct Shared {
        Shared(std::shared_ptr<PlaybackController> c, config::CoreRecord r, SessionFiles f)
            : controller(std::move(c)), session_record(std::move(r)), files(std::move(f)) {}
        std::shared_ptr<PlaybackController> controller;
        config::CoreRecord session_record;
        SessionFiles files;
        std::mutex mutex;
        bool running = false;
        std::optional<SessionEnd> end;
    };

    // A changed stamp only prompts a closer look; the contents decide. If core.json was edited but
    // still names the same core_id and fingerprint, the session goes on. A record that cannot be
    // loaded counts as a changed registration. The stamps compared with are not moved forward
    // here, so after a harmless edit later checks read the file again.
    static std::optional<SessionEnd> check(const Shared& s) {
        const auto& data_dir = s.controller->data_dir;
        if (core_json_changed(*s.controller)) {
            auto record = config::load_core_record(data_dir);
            if (!record || record->core_id != s.session_record.core_id ||
                record->fingerprint != s.session_record.fingerprint) {
                return SessionEnd::registration_changed();
            }
        }
        if (config::file_stamp(data_dir, "output.json") != s.files.output_json_stamp) {
            // Only a different display name ends the session, since the Core was told the old one;
            // other settings may change freely.
            if (config::device_display_name(config::load_settings(data_dir)) != s.files.device_name) {
                return SessionEnd::disconnected(kRenamed);
            }
        }
        return std::nullopt;
    }

    std::shared_ptr<Shared> shared_;
};

// The message loop of a session the Core has accepted. It keeps references to the controller, the
// environment and the socket, so it must live inside core_session's frame, which holds all three.
class RunningSession {
public:
    RunningSession(const std::shared_ptr<PlaybackController>& controller, const SessionEnv& env, CoreSocket& socket,
                   config::CoreRecord session_record, std::shared_ptr<OutgoingQueue> own_sender, SessionFiles files)
        : controller_(*controller),
          env_(env),
          socket_(socket),
          own_sender_(std::move(own_sender)),
          device_name_(files.device_name),
          file_checks_(controller, std::move(session_record), std::move(files)) {}

    const std::string& device_name() const { return device_name_; }

    // Each turn waits for one frame, but at most for running_tick, so the silence limit and the
    // file checks get their turn even when the Core sends nothing.
    asio::awaitable<SessionEnd> run() {
        auto last_frame = Clock::now();
        auto last_check = last_frame;
        for (;;) {
            // Two layers of optional: an empty outer one means the wait timed out, an empty inner
            // one that the frame queue has closed.
            auto waited = co_await net::pop_within(socket_.frames, env_.timings.running_tick);
            std::optional<Frame> frame;
            if (!waited) {
                // Silence is judged only when a wait times out. With, say, a tick of 1 s and a
                // limit of 30 s, the session ends at the first empty wait more than 30 s after the
                // last frame.
                if (Clock::now() - last_frame > env_.timings.silence) co_return SessionEnd::disconnected(kNoAnswer);
            } else if (!*waited) {
                co_return SessionEnd::disconnected(kClosedByCore);
            } else {
                frame = std::move(**waited);
                if (frame->kind == Frame::Kind::Ended) co_return SessionEnd::disconnected(kClosedByCore);
                if (frame->kind == Frame::Kind::Failed) co_return SessionEnd::disconnected(frame->text);
                // Any frame counts as a sign of life, pings and ignored messages included.
                last_frame = Clock::now();
            }
            // Looked at before the frame is handled, so once a check has found a reason to end, a
            // command that has just arrived is no longer carried out.
            if (auto end = file_checks_.outcome()) co_return *end;
            if (Clock::now() - last_check >= env_.timings.file_checks) {
                last_check = Clock::now();
                file_checks_.start();
            }
            if (frame) {
                if (auto end = handle(*frame)) co_return *end;
            }
        }
    }

private:
    // Returns a reason to end the session, or nothing to keep it running.
    std::optional<SessionEnd> handle(const Frame& frame) {
        switch (frame.kind) {
        case Frame::Kind::Text:
            return handle_message(frame.text);
        case Frame::Kind::Ping:
            own_sender_->push(std::string(kPongSentinel));  // a closed queue skips it
            return std::nullopt;
        case Frame::Kind::Close:
            return SessionEnd::disconnected(kClosedByCore);
        default:
            return std::nullopt;
        }
    }

    std::optional<SessionEnd> handle_message(const std::string& text) {
        auto message = read_running_message(text);
        switch (message.kind) {
        case RunningMessage::Kind::Revoked:
            return SessionEnd::refused(kRevoked);
        case RunningMessage::Kind::Render: {
            // The number is raised when the message arrives, not when the command runs. With the
            // counter at 4, a superseding command raises it to 5 and carries 5; a following one
            // that does not supersede carries 5 too, while commands queued earlier still carry 4.
            std::uint64_t generation = message.supersedes ? controller_.play_generation.fetch_add(1) + 1
                                                          : controller_.play_generation.load();
            std::lock_guard lock(controller_.command_sender_mutex);
            // Without a receiver for commands the message is dropped and the session goes on.
            if (controller_.command_sender) {
                controller_.command_sender->push({generation, std::move(message.message)});
            }
            return std::nullopt;
        }
        case RunningMessage::Kind::Result:
            // std::move is only a cast here, and call_reply moves nothing but `ok` out, so call_id
            // is intact whichever argument is evaluated first.
            controller_.pending_calls.complete(message.call_id, call_reply(std::move(message)));
            return std::nullopt;
        case RunningMessage::Kind::Ignored:
            return std::nullopt;
        }
        return std::nullopt;
    }

    static CallReply call_reply(RunningMessage&& result) {
        if (result.error) {
            // A text error is passed on as it is; any other JSON value becomes its compact text,
            // so the caller always gets a readable string.
            return support::fail(result.error->is_string() ? result.error->get<std::string>() : compact_json(*result.error));
        }
        return std::move(result.ok);
    }

    PlaybackController& controller_;
    const SessionEnv& env_;
    CoreSocket& socket_;
    const std::shared_ptr<OutgoingQueue> own_sender_;
    // Must stay declared before file_checks_: members are initialized in this order, and
    // file_checks_ moves away the `files` this name is copied from.
    const std::string device_name_;
    FileChecks file_checks_;
};

// Leaves the controller as between sessions and closes the connection through the writer.
asio::awaitable<void> close_session(PlaybackController& controller, const SessionEnv& env, CoreSocket& socket,
                                    const std::shared_ptr<OutgoingQueue>& own_sender,
                                    net::AsyncQueue<bool>& writer_done) {
    {
        // Withdrawn before the waiting calls are failed, so code that looks up the controller's
        // queue from then on no longer finds this session's.
        std::lock_guard lock(controller.outgoing_mutex);
        controller.outgoing.reset();
    }
    {
        std::lock_guard lock(controller.session_token_mutex);
        controller.session_token.reset();
    }
    controller.pending_calls.fail_all(kConnectionLost);
    // The stop mark for ws_writer_task. If the writer has already ended, the queue is closed and
    // skips it, and the wait below returns at once.
    own_sender->push(std::string());
    // A writer still stuck in a write to a Core that stopped reading would keep the connection
    // and its reader alive: the connection ends here either way.
    co_await net::pop_within(writer_done, env.timings.writer_wait);
    socket.drop();
}

}  // namespace

// Joins label, nonce, core id and device id in exactly this order, without separators or lengths.
// The Core has to build the same bytes to verify the signature, so any change here breaks
// authentication.
std::vector<std::uint8_t> auth_input(std::span<const std::uint8_t> nonce, std::string_view core_id,
                                     std::string_view device_id) {
    std::string text(support::kAuthLabel);
    // Appended with an explicit length, so zero bytes inside the nonce are kept.
    text.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
    text.append(core_id);
    text.append(device_id);
    return {text.begin(), text.end()};
}

// Sends only the device id and the signature; the nonce and core id are covered by the signature
// but not repeated in the message.
std::string auth_message(const config::Identity& signing_key, std::string_view device_id,
                         std::span<const std::uint8_t> nonce, std::string_view core_id) {
    auto sig = signing_key.sign(auth_input(nonce, core_id, device_id));
    return compact_json({{"deviceId", device_id}, {"sig", support::base64_encode(sig)}, {"type", "auth"}});
}

std::optional<net::DiscoveredCore> rediscover_core(const std::string& core_id, std::chrono::milliseconds listen) {
    return net::find_core_by_id(net::discover_cores(listen), core_id);
}

// Controller and environment are taken by value so that they live in the coroutine's frame, where
// dial, RunningSession and close_session refer to them across suspensions.
asio::awaitable<SessionEnd> core_session(std::shared_ptr<PlaybackController> controller, SessionEnv env) {
    // Dialing
    std::string first_failure;
    auto dialed = co_await dial(controller, env, first_failure);
    if (!dialed) co_return SessionEnd::disconnected(first_failure);
    // Taken after the dial, which may just have stored a new host and port. The rest of the
    // session compares with this copy, even when the controller's record is updated later.
    const auto session_record = core_record_snapshot(*controller);

    // Handshaking
    auto opened = co_await open_websocket(std::move(dialed->connection), session_record.port, env.timings);
    if (!opened) co_return SessionEnd::disconnected(opened.error().text);
    std::shared_ptr<CoreSocket> socket = std::move(*opened);
    // Drops the socket on every early return of the handshake. It is disarmed once the writer
    // takes over the closing.
    struct DropOnExit {
        std::shared_ptr<CoreSocket>& socket;
        bool armed = true;
        ~DropOnExit() {
            if (armed) socket->drop();
        }
    } drop_on_exit{socket};

    // AwaitingChallenge
    auto challenge = co_await next_json_message(*socket, env.timings.message_wait);
    if (!challenge) co_return SessionEnd::disconnected(kNoAnswer);
    auto read = read_challenge(*challenge);
    // Checked before signing, so a Core with another id gets no signature from this device.
    if (read.core_id != session_record.core_id) co_return SessionEnd::disconnected(kOtherCore);
    auto sent = co_await send_text(*socket, auth_message(controller->signing_key, controller->device_id, read.nonce,
                                                         session_record.core_id));
    if (!sent) co_return SessionEnd::disconnected(sent.error().text);

    // AwaitingReady
    auto ready = co_await next_json_message(*socket, env.timings.message_wait);
    if (!ready) co_return SessionEnd::disconnected(kNoAnswer);
    auto answer = read_ready(*ready, session_record.port);
    if (!answer.ready) {
        // Only a rejected authentication counts as refused; any other missing ready is an ordinary
        // disconnect.
        if (answer.refused_auth) co_return SessionEnd::refused(answer.refusal);
        co_return SessionEnd::disconnected(answer.refusal);
    }
    {
        std::lock_guard lock(controller->session_token_mutex);
        controller->session_token = answer.token;
    }
    {
        std::lock_guard lock(controller->current_address_mutex);
        controller->current_address = dialed->answered_address;
    }
    update_core_record(controller, answer.update);

    auto queue = std::make_shared<OutgoingQueue>(socket->ws.get_executor());
    {
        // Published before the writer starts; messages pushed in between wait in the queue.
        std::lock_guard lock(controller->outgoing_mutex);
        controller->outgoing = queue;
    }
    // The writer owns the connection's end: it closes it once told to, or when a send fails.
    drop_on_exit.armed = false;
    // Closed when the writer ends, whether normally or by an exception, which is what
    // close_session waits for. It is shared because the writer may finish after this frame is
    // gone.
    auto writer_done = std::make_shared<net::AsyncQueue<bool>>(socket->ws.get_executor());
    asio::co_spawn(socket->ws.get_executor(), ws_writer_task(socket, queue),
                   [writer_done](std::exception_ptr) { writer_done->close(); });
    support::log_info(kTarget, "Core에 연결: {} ({})", core_record_snapshot(*controller).name, dialed->answered_address);

    // As at every file check, the disk is not read on a worker; this wait holds nothing else.
    const auto& data_dir = controller->data_dir;
    SessionFiles files = co_await net::run_blocking(controller->blocking_pool, [&data_dir] {
        return read_session_files(data_dir);
    });
    RunningSession running(controller, env, *socket, session_record, queue, std::move(files));
    // Started on its own instead of awaited: replies to calls are delivered by the running loop,
    // which begins only below, so waiting here would hold up the very reply it needs.
    asio::co_spawn(env.workers, attach_renderer(controller, running.device_name(), env.timings.call_reply),
                   asio::detached);

    // Running, then Closing
    auto end = co_await running.run();
    co_await close_session(*controller, env, *socket, queue, *writer_done);
    support::log_info(kTarget, "Core 연결 끊김");
    co_return end;
}

}  // namespace veltaro_output::link
