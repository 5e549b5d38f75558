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

constexpr std::chrono::milliseconds kUnpairLimit{8000};

}  // namespace

support::Status unpair_command(const CommandContext& context) {
    if (auto readable = check_readable(context.data_dir); !readable) return readable;
    auto record = config::load_core_record(context.data_dir);
    if (!record) {
        context.out << "등록한 Core가 없어요.\n";
        return {};
    }
    auto identity = config::load_or_create_identity(context.data_dir, &context.err);
    if (!identity) return std::unexpected(identity.error());
    auto runtime = net::build_runtime();
    if (!runtime) return std::unexpected(runtime.error());

    // Why the Core could not be told is not shown: the registration goes in every case.
    if (link::unpair_device(**runtime, *record, *identity, kUnpairLimit)) {
        context.out << fmt::format("{}에서 이 기기를 뺐어요.\n", record->name);
    } else {
        context.out << fmt::format(
            "{}에 연결하지 못해 이 기기에서만 지워요. Core의 기기 목록에 남아 있으면 거기서 제거해 주세요.\n",
            record->name);
    }
    config::remove_core_record(context.data_dir);
    return {};
}

}  // namespace veltaro_output::main
