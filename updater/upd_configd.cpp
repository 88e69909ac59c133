#include "upd_configd.h"

#include <sys/stat.h>

#include <cerrno>

#include <boost/make_shared.hpp>

#include "cf_error.h"
#include "cf_log.h"
#include "configd_update_ipc.pb.h"
#include "upd_version.h"

namespace upd {

namespace {

void fail(const std::string& text)
{
    CF_LOG(LOG_ERROR_LEVEL, text);
    throw nx::EC_MONITOR_IPC_ERROR;
}

} // namespace

configd_t::configd_t(boost::asio::io_service& loop) : cf_local_ipc_link_t(max_monitor_message_size), io_service(loop)
{
}

void configd_t::start(int descriptor)
{
    // A number that names no socket is refused here, with the channel error
    // that its first read would give, since not every such number reaches a
    // read: -1 is the socket's own "not open" marker (its completions would be
    // ignored and the process would wait for a signal), the reactor rejects a
    // number that is not open, and a number that was not open at start may by
    // now be one of the process's own descriptors (event loops, signal pipe).
    struct stat status;
    boost::system::error_code refused;
    if (::fstat(descriptor, &status) != 0)
        refused = boost::system::error_code(errno, boost::system::system_category());
    else if (!S_ISSOCK(status.st_mode))
        refused = boost::system::errc::make_error_code(boost::system::errc::not_a_socket);
    if (refused) {
        handle_error(refused);
        return;
    }
    auto adopted = boost::make_shared<cf_local_stream_socket_t>(io_service);
    boost::system::error_code ec;
    adopted->assign(boost::asio::local::stream_protocol(), descriptor, ec);
    if (ec)
        throw boost::system::system_error(ec, "assign");
    socket = adopted;
    start_read();
}

boost::shared_ptr<cf_local_ipc_link_t> configd_t::shared_link()
{
    return shared_from_this();
}

void configd_t::handle_message(google::protobuf::io::ZeroCopyInputStream* stream)
{
    nx::Configd2UpdateMessage message;
    // The partial parse plus our own check keeps the library from printing its
    // own complaint about missing fields on standard error.
    if (!message.ParsePartialFromZeroCopyStream(stream) || !message.IsInitialized())
        fail("Invalid IPC message format");

    switch (message.tag()) {
    case nx::Configd2UpdateMessage::USE_CONTEXT:
        if (!message.has_config())
            fail("Monitor: USE_CONTEXT: argument check failed: message.has_config()");
        use_context(message.config());
        break;
    case nx::Configd2UpdateMessage::INSTALL_UPDATES_RESPONSE: {
        if (!message.has_error())
            throw nx::EC_OK;
        const nx::Error& error = message.error();
        CF_LOG(LOG_ERROR_LEVEL,
               "Update installation failed: " +
                   (error.has_what() ? error.what()
                                     : lex_name(*nx::ErrorCode_descriptor()->FindValueByNumber(error.code()))));
        throw error.code();
    }
    }
}

void configd_t::use_context(const nx::UpdateConfig& config)
{
    if (run == run_state_t::under_way)
        fail("Monitor: USE_CONTEXT: unexpected message, an update run is already under way");
    if (run == run_state_t::ended)
        fail("Monitor: USE_CONTEXT: unexpected message, the update run has already ended");
    context_ready_signal(config);
    run = run_state_t::under_way;
    CF_LOG(LOG_NOTICE_LEVEL, std::string("Update ") + upd_version);
}

void configd_t::handle_error(const boost::system::error_code& error)
{
    fail("Monitor IPC error: " + error.message());
}

void configd_t::update_checking_progress_slot(uint32_t total, uint32_t done)
{
    nx::Update2ConfigdMessage message;
    message.set_tag(nx::Update2ConfigdMessage::MY_PROGRESS_NOTIFICATION);
    nx::UpdateCheckProgress* check = message.mutable_check();
    check->set_bytes_to_check(total);
    check->set_bytes_checked(done);
    async_send_message(message);
}

void configd_t::update_downloading_progress_slot(uint32_t total, uint32_t done, const std::string& current_file)
{
    nx::Update2ConfigdMessage message;
    message.set_tag(nx::Update2ConfigdMessage::MY_PROGRESS_NOTIFICATION);
    nx::UpdateDownloadProgress* download = message.mutable_download();
    download->set_files_to_process(total);
    download->set_files_processed(done);
    if (!current_file.empty())
        download->set_current_file(current_file);
    async_send_message(message);
}

void configd_t::update_finished_slot(const std::vector<zone_item_t>& items,
                                     const std::set<boost::filesystem::path>& to_remove,
                                     const std::set<boost::filesystem::path>& up_to_date)
{
    run = run_state_t::ended;
    nx::Update2ConfigdMessage message;
    message.set_tag(nx::Update2ConfigdMessage::INSTALL_UPDATES_REQUEST);
    nx::InstallRequest* install = message.mutable_install();
    for (const auto& path : to_remove)
        install->add_to_remove(path.string());
    for (const auto& item : items) {
        nx::InstallItem* place = install->add_to_place();
        place->set_source(item.source);
        place->set_destination(item.destination);
    }
    for (const auto& path : up_to_date)
        install->add_up_to_date(path.string());
    CF_LOG(LOG_DEBUG_LEVEL, "Monitor: removed " + std::to_string(to_remove.size()) + ", updated " +
           std::to_string(items.size()) + ", up to date " + std::to_string(up_to_date.size()));
    async_send_message(message);
}

} // namespace upd
