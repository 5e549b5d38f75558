#include "output/config/identity.h"

#include "output/config/data_files.h"
#include "output/config/record_json.h"
#include "platform/random_bytes.h"
#include "support/encoding.h"
#include "support/file_write.h"
#include "support/log.h"

#include <sodium.h>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <system_error>

namespace veltaro_output::config {
namespace fs = std::filesystem;
using detail::Field;
using detail::OrderedJson;
using detail::read_value;

namespace {

constexpr std::string_view kDeviceIdPrefix = "out-";
constexpr std::string_view kTarget = "veltaro_output::config";
constexpr std::string_view kUnreadable = "{}을(를) 읽지 못했어요: {}. 기기 키를 잃지 않도록 새로 만들지 않았어요.";
constexpr std::string_view kNotKept = "{}의 내용을 {}에 남기지 못했어요: {}. 기기 키를 잃지 않도록 새로 만들지 않았어요.";
constexpr std::string_view kReplaced =
    "{}의 내용이 올바르지 않아 새 기기 ID와 키를 만들어요 (이전 내용은 {}에 남겼어요). Core에 다시 등록해 주세요: "
    "veltaro-output pair <6자리 코드>";
// The file holds the private key: the account that runs the program alone may read it.
constexpr mode_t kIdentityMode = 0600;
// How many earlier invalid identities are kept beside the file, at most.
constexpr int kMaxKeptGenerations = 1000;

constexpr std::array<Field<IdentityFile>, 2> kIdentityFields{{
    {"deviceId", [](const OrderedJson& v, IdentityFile& f) { return read_value(v, f.device_id); }},
    {"key", [](const OrderedJson& v, IdentityFile& f) { return read_value(v, f.key); }},
}};

std::optional<Identity> identity_from_file(const IdentityFile& file) {
    if (file.device_id.empty()) return std::nullopt;
    auto seed = support::base64_decode(file.key);
    if (!seed || seed->size() != 32) return std::nullopt;
    return Identity::from_seed(file.device_id, std::span<const std::uint8_t, 32>(seed->data(), 32));
}

}  // namespace

Identity Identity::from_seed(std::string device_id, std::span<const std::uint8_t, 32> seed) {
    if (sodium_init() < 0) std::abort();  // only fails when the library cannot work at all
    Identity identity;
    identity.device_id_ = std::move(device_id);
    crypto_sign_seed_keypair(identity.public_key_.data(), identity.secret_key_.data(), seed.data());
    return identity;
}

Identity::~Identity() { sodium_memzero(secret_key_.data(), secret_key_.size()); }

Ed25519Signature Identity::sign(std::span<const std::uint8_t> message) const {
    Ed25519Signature signature{};
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_key_.data());
    return signature;
}

Ed25519Signature Identity::sign(std::string_view message) const { return sign(support::as_bytes(message)); }

std::string identity_file_json(const IdentityFile& file) {
    OrderedJson object = OrderedJson::object();
    object["deviceId"] = file.device_id;
    object["key"] = file.key;
    return detail::write_pretty(object);
}

std::optional<IdentityFile> parse_identity_file(std::string_view text) {
    return detail::read_record(text, kIdentityFields);
}

namespace {

// What identity.json holds: an identity, content that is none (its bytes), or nothing at all.
struct StoredIdentity {
    std::optional<Identity> identity;
    std::optional<std::string> invalid_text;
};

support::Result<StoredIdentity> read_identity(const fs::path& path) {
    auto text = read_file(path);
    if (!text) {
        // Only a missing file or invalid content makes a new identity.
        if (text.error() == std::errc::no_such_file_or_directory) return StoredIdentity{};
        return support::fail(fmt::format(kUnreadable, path.string(), text.error().message()));
    }
    if (auto file = parse_identity_file(*text)) {
        if (auto identity = identity_from_file(*file)) return StoredIdentity{std::move(*identity), std::nullopt};
    }
    return StoredIdentity{std::nullopt, std::move(*text)};
}

// Writes the invalid content to the first free name of identity.json.bad, identity.json.bad.2, …
// and flushes it: every earlier generation stays, for whoever can mend it.
support::Result<fs::path> keep_aside(const fs::path& path, std::string_view bytes) {
    for (int generation = 1; generation <= kMaxKeptGenerations; ++generation) {
        fs::path kept = fs::path(path).concat(generation == 1 ? std::string(".bad") : fmt::format(".bad.{}", generation));
        int fd = ::open(kept.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kIdentityMode);
        if (fd < 0 && errno == EEXIST) continue;
        auto failure = [&] {
            return support::fail(fmt::format(kNotKept, path.string(), kept.string(), std::system_category().message(errno)));
        };
        if (fd < 0) return failure();
        if (!support::write_all(fd, bytes) || ::fsync(fd) != 0) {
            auto failed = failure();
            ::close(fd);
            ::unlink(kept.c_str());
            return failed;
        }
        ::close(fd);
        return kept;
    }
    return support::fail(fmt::format(kNotKept, path.string(), fs::path(path).concat(".bad.*").string(),
                                     std::system_category().message(EEXIST)));
}

}  // namespace

support::Result<Identity> load_or_create_identity(const fs::path& data_dir, std::ostream* console) {
    fs::path path = data_dir / "identity.json";
    auto stored = read_identity(path);
    if (!stored) return std::unexpected(stored.error());
    if (stored->identity) return std::move(*stored->identity);

    // Made or replaced under the save lock and with the file read once more: two processes that
    // start together end with one identity, not each with its own.
    auto update = begin_update(path, kIdentityMode);
    if (!update) return std::unexpected(update.error());
    stored = read_identity(path);
    if (!stored) return std::unexpected(stored.error());
    if (stored->identity) return std::move(*stored->identity);
    if (stored->invalid_text) {
        // Perhaps a hand edit gone wrong. Unless its bytes are safe elsewhere, it stays as it is.
        auto kept = keep_aside(path, *stored->invalid_text);
        if (!kept) return std::unexpected(kept.error());
        std::string warning = fmt::format(kReplaced, path.string(), kept->string());
        support::log_warn(kTarget, "{}", warning);
        if (console) *console << warning << '\n';
    }

    std::array<std::uint8_t, 32> seed{};
    std::array<std::uint8_t, 16> id_bytes{};
    if (auto got = platform::random_bytes(seed); !got) return std::unexpected(got.error());
    if (auto got = platform::random_bytes(id_bytes); !got) return std::unexpected(got.error());

    IdentityFile file{std::string(kDeviceIdPrefix) + support::hex_encode(id_bytes), support::base64_encode(seed)};
    std::string json = identity_file_json(file);
    auto saved = update->commit(json);
    sodium_memzero(json.data(), json.size());
    sodium_memzero(file.key.data(), file.key.size());
    if (!saved) {
        sodium_memzero(seed.data(), seed.size());
        return std::unexpected(saved.error());
    }
    Identity identity = Identity::from_seed(file.device_id, seed);
    sodium_memzero(seed.data(), seed.size());
    return identity;
}

}  // namespace veltaro_output::config
