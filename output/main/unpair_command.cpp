/*
 * Takes this device off its Core and deletes the registration kept here. unpair_command loads the
 * record and identity, tries to tell the Core, and passes on whether that worked. finish_unpair
 * then removes the local record in either case, and that removal alone decides between success and
 * failure.
 */
#include "output/main/link_commands.h"

#include "output/config/data_files.h"
#include "output/config/identity.h"
#include "output/link/unpair.h"
#include "output/net/runtime.h"

#include <fmt/format.h>

#include <chrono>
#include <ostream>

namespace veltaro_output::main {

namespace {

// Time allowed for telling the Core, 8 seconds; if that fails, the local removal still goes ahead.
constexpr std::chrono::milliseconds kUnpairLimit{8000};

constexpr std::string_view kLeftCore = "{}에서 이 기기를 뺐어요.\n";
constexpr std::string_view kRemovedHereOnly =
    "{}에 연결하지 못해 이 기기에서만 지워요. Core의 기기 목록에 남아 있으면 거기서 제거해 주세요.\n";
// A registration left behind is used again by the next run: no success.
constexpr std::string_view kLeftCoreOnly =
    "{}에서는 이 기기를 뺐지만 이 기기의 등록을 지우지 못했어요: {}. Core에서는 이미 뺐으니 그 파일만 지우면 돼요.";
constexpr std::string_view kRemovedNowhere =
    "{}에 연결하지 못했고 이 기기의 등록도 지우지 못했어요: {}. 등록은 그대로 남아 있어요.";

}  // namespace

// `core_told` changes only the wording. The record is removed before anything is printed, so no
// success line appears for a registration that is still there.
support::Status finish_unpair(std::ostream& out, const std::filesystem::path& data_dir, std::string_view core_name,
                              bool core_told) {
    if (auto removed = config::remove_core_record(data_dir); !removed) {
        const auto& cause = removed.error().text;
        return support::fail(core_told ? fmt::format(kLeftCoreOnly, core_name, cause)
                                       : fmt::format(kRemovedNowhere, core_name, cause));
    }
    // Why the Core could not be told is not shown: the registration is gone in every case.
    out << (core_told ? fmt::format(kLeftCore, core_name) : fmt::format(kRemovedHereOnly, core_name));
    return {};
}

support::Status unpair_command(const CommandContext& context) {
    // Checked first because a record that does not load is reported below as no registration,
    // which counts as success.
    if (auto readable = check_readable(context.data_dir); !readable) return readable;
    auto record = config::load_core_record(context.data_dir);
    if (!record) {
        context.out << "등록한 Core가 없어요.\n";
        return {};
    }
    // A failure here or in building the runtime returns before the Core is contacted, with the
    // registration untouched.
    auto identity = config::load_or_create_identity(context.data_dir, &context.err);
    if (!identity) return std::unexpected(identity.error());
    auto runtime = net::build_runtime();
    if (!runtime) return std::unexpected(runtime.error());

    const bool core_told = static_cast<bool>(link::unpair_device(**runtime, *record, *identity, kUnpairLimit));
    return finish_unpair(context.out, context.data_dir, record->name, core_told);
}

}  // namespace veltaro_output::main
