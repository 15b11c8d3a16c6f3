#include "SRC/console_startup.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QHostAddress>
#include <QMetaType>
#include <QTimer>
#include <fmt/format.h>

#include "SRC/account_start.h"
#include "SRC/console_events.h"
#include "SRC/console_modes.h"
#include "SRC/console_options.h"
#include "SRC/consolecommandprocessor.h"
#include "SRC/helper_linux.h"
#include "SRC/signal_handler.h"
#include "SRC/simpleconsole.h"
#include "SRC/updater.h"
#include "SRC/vpn_connector_manager.h"
#include "build_info.h"
#include "chain/actor.h"
#include "chain/actor_id.h"
#include "chain/key_public.h"
#include "chain/transaction.h"
#include "managers/halvory_node.h"
#include "managers/halvory_node_wrapper.h"
#include "network/isocket_service.h"
#include "network/network_manager.h"
#include "network/responder.h"
#include "utils/bignumber.h"
#include "utils/constants.h"
#include "utils/file_utils.h"
#include "utils/folder_lock.h"
#include "utils/fs_path.h"
#include "utils/halvory_settings.h"
#include "utils/hlv_utils.h"
#include "utils/logger.h"

namespace {

constexpr const char* kLogoMesh[] = {
    R"(  \\\                                                  ///)",
    R"(  \o\. . . . . . . . . . . . o . . . . . . . . . . . . /o/)",
    R"(   \\\                                                ///)",
    R"(    \\\                                              ///)",
    R"(     \\\                                            ///)",
    R"(      \o\. . . . . . . . . . o . . . . . . . . . . /o/)",
    R"(       \\\                                        ///)",
    R"(        \\\                                      ///)",
    R"(         \\\                                    ///)",
    R"(          \o\. . . . . . . . o . . . . . . . . /o/)",
    R"(          \\\                                  ///)",
    R"(           \\\                                ///)",
    R"(            \\\                              ///)",
    R"(             \o\. . . . . . . o . . . . . . /o/)",
    R"(              \\\                          ///)",
    R"(               \\\                        ///)",
    R"(                \\\                      ///)",
    R"(                 \o\. . . . . o . . . . /o/)",
    R"(                  \\\                  ///)",
    R"(                   \\\                ///)",
    R"(                   \\\                ///)",
    R"(                    \o\. . . o . . . /o/)",
    R"(                     \\\            ///)",
    R"(                      \\\          ///)",
    R"(                       \\\        ///)",
    R"(                        \o\. o . /o/)",
    R"(                         \\\    ///)",
    R"(                          \\\  ///)",
    R"(                           \\\///)",
    R"(                            \/\/)",
};

constexpr const char* kLogoName[] = {
    R"(  #   #  ####  #     #####  ####    ###   #   #  ####)",
    R"(  #   #  #     #       #    #   #  #   #  ##  #  #)",
    R"(  #   #  ###   #       #    ####   #####  # # #  ###)",
    R"(   # #   #     #       #    #  #   #   #  #  ##  #)",
    R"(    #    ####  ####    #    #   #  #   #  #   #  ####)",
};

// One logo line: written, flushed, then a short pause (resumed when a signal
// cuts it short, as sleep_for does).
void print_logo_line(const char* line) {
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void print_logo() {
    for (const char* line : kLogoMesh) print_logo_line(line);
    std::fputs("\n", stdout);
    for (const char* line : kLogoName) print_logo_line(line);
    std::fputs("\n\n", stdout);
    std::fflush(stdout);
}

// Makes the data folder beside the executable the current directory; from here
// on every relative path of the node resolves inside it.
QString data_folder() {
    return QCoreApplication::applicationDirPath() + QStringLiteral("/") +
           Utils::dataDir(QString::fromUtf8(kPublicDataFolder));
}

void enter_data_folder() {
    const QString path = data_folder();
    QDir().mkpath(path);
    QDir::setCurrent(path);
    LOG_INFO("Write data to folder: {}", path);
}

// A settings file that exists but does not read back is never replaced by
// defaults: the node would take a new identity, contact the built-in public
// hosts and lose the first node it was given. The file stays as it is, a
// copy is kept beside it, and start-up ends with the reason. Checked before
// anything reads the settings (the update check does, for its service).
// Returns the message when the file cannot be used.
std::optional<std::string> damaged_settings_message() {
    const auto path = FsPath::create((data_folder() + QStringLiteral("/") +
                                      QString::fromUtf8(Utils::kSettingsFileName))
                                         .toStdString());
    if (!path) return std::nullopt;
    std::string reason;
    if (Utils::read_settings_strict(*path, &reason)) return std::nullopt;
    const auto copy = Utils::keep_damaged_settings(*path);
    return fmt::format("Error: the settings file {} is damaged ({}). It is left as it is{}. Repair it, or remove "
                       "it to start with default settings and a new identity.",
                       path->native(), reason,
                       copy ? fmt::format("; a copy is kept in {}", *copy) : std::string(", no copy could be made"));
}

// One node per data folder: two processes on one folder would write the same
// profiles, ledger and databases. The lock is taken before anything in the
// folder is written or cleaned up, and held for the whole run. Returns the
// message when the folder cannot be had.
std::expected<FolderLock, std::string> lock_data_folder() {
    const QString path = data_folder();
    QDir().mkpath(path);
    auto lock = FolderLock::acquire(path.toStdString());
    if (lock) return std::move(*lock);
    const FolderLock::Refusal& refusal = lock.error();
    if (refusal.error == FolderLockError::Held) {
        return std::unexpected(fmt::format(
            "Error: the data folder {} is in use by another node, process {}. One node runs on one data folder: "
            "stop that node first, or run the second node from a copy of the program in a folder of its own.",
            path.toStdString(), refusal.holder ? std::to_string(*refusal.holder) : std::string("unknown")));
    }
    return std::unexpected(fmt::format("Error: the data folder {} cannot be locked: {}", path.toStdString(),
                                       std::strerror(refusal.system_error)));
}

}  // namespace

void registerMetaTypes() {
    qRegisterMetaType<BigNumber>();
    qRegisterMetaType<QHostAddress>();
    qRegisterMetaType<ActorId>();
    qRegisterMetaType<Actor<KeyPublic>>();
    qRegisterMetaType<Transaction>();
    qRegisterMetaType<ActorType>();
    qRegisterMetaType<Network::Protocol>();
    qRegisterMetaType<Network::SocketServiceError>();
    qRegisterMetaType<Responder>();
}

int runConsoleMorvath(int argc, char** argv, const ConsoleStartupHooks* hooks) {
    // Paths typed at the console are the user's, read from where the program
    // was started, not from the data folder it moves into.
    std::error_code no_folder;
    const std::filesystem::path start_folder = std::filesystem::current_path(no_folder);
    print_logo();
    LOG_INFO("Veltrane VPN version {} {}", morvath_version, "x86_64");
    LOG_INFO("Halvory Core version: {}\n", HALVORY_VERSION);

    Utils::use_poll_event_dispatcher();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Veltrane Console"));
    QCoreApplication::setOrganizationName(QStringLiteral("Halvory"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("halvory.network"));

    if (!MorvathLinux::isRunningAsRoot()) {
        LOG_INFO("Root access required");
        LOG_INFO("Administrator privileges needed for VPN network operations");
        return 1;
    }
    if (!SetupSignals()) return 1;
    registerMetaTypes();

    QCommandLineParser parser;
    ConsoleOptions::add_options(parser);
    // Ends the process by itself for help, version, an unknown option or a
    // missing value.
    parser.process(app);
    ConsoleOptions::scrub_password(argc, argv);
    // A mode value the node does not know ends the run as an unknown option
    // does, rather than leaving the node in a mode the user did not ask for.
    if (const auto refused = ConsoleOptions::check_values(parser)) {
        std::fputs(qPrintable(*refused + QLatin1Char('\n')), stderr);
        return 1;
    }

    // Released after everything else at the end of the run.
    auto folder_lock = lock_data_folder();
    if (!folder_lock) {
        enter_data_folder();
        Logger::start_file("veltrane");
        LOG_INFO("{}", folder_lock.error());
        return 1;
    }

    if (const auto damaged = damaged_settings_message()) {
        enter_data_folder();
        Logger::start_file("veltrane");
        LOG_INFO("{}", *damaged);
        return 1;
    }

    // Destroyed after the node and before the parser.
    QTimer update_timer;
    ConsoleEvents::armUpdateTimer(update_timer);
    {
        // Before the data folder is entered: an update lands in the folder
        // the program was started from. A refused update lets start-up go on.
        Updater updater;
        if (ConsoleEvents::checkAndUpdate(updater)) return 0;
    }

    enter_data_folder();
    Logger::start_file("veltrane");
    SignalHandling::set_crash_log(Logger::instance().log_path());
    LOG_UNTAGGED("Veltrane {}, core {}", morvath_version, HALVORY_VERSION);
    // Whole files are replaced through a temporary file beside them; a kill
    // during the write leaves it behind. No other process uses the folder
    // (its lock is held), so every such file left there is stale. They lie
    // in the data folder (.settings), one level down (profiles/, dag/range)
    // and two levels down (dag/<group>/<section>, actors/<suffix>/<id>,
    // dfs/<owner>/<file>.vector).
    Utils::remove_stale_temporaries(".", 2);

    const QString login = parser.value(ConsoleOptions::kLogin);
    if (login.isEmpty()) {
        LOG_INFO("Login is not set or empty. Please, use --login <login>");
        return 1;
    }
    QString password = parser.value(ConsoleOptions::kPassword);
    if (password.isEmpty()) {
        LOG_INFO("Password is not set or empty. Please, use --password <password>");
        return 1;
    }

    // Owned here and deleted before the application, whatever path ends
    // start-up; the application is their Qt parent as well.
    std::unique_ptr<HalvoryNodeWrapper> wrapper(new HalvoryNodeWrapper(&app, false, false, true));
    std::unique_ptr<VPNConnectorManagerWrapper> vpn;
    // On every way out: the VPN connector's thread stops using the node, the
    // node goes (its shutdown callback may still reach the connector), then
    // the connector.
    struct NodeTeardown {
        std::unique_ptr<HalvoryNodeWrapper>& node;
        std::unique_ptr<VPNConnectorManagerWrapper>& vpn;
        ~NodeTeardown() {
            if (vpn) vpn->stop();
            node.reset();
            vpn.reset();
        }
    } teardown{wrapper, vpn};
    wrapper->Init(false);
    ConsoleModes::apply(*wrapper->node()->dag(), *wrapper->node()->dfs(), parser.value(ConsoleOptions::kDagMode),
                        parser.value(ConsoleOptions::kDfsMode), Utils::diskAvailableMemory());
    // Initialises itself on its own thread while start-up goes on.
    vpn.reset(new VPNConnectorManagerWrapper(wrapper->node(), &app));
    // Run by the node's destructor while the connector object still exists;
    // the network manager writes the announcement out before it closes the
    // connections.
    wrapper->node()->InitVPN([connector = vpn->manager, node = wrapper->node()] {
        connector->send_vpn_status(false, std::string());
        node->vpn_storage().dfsLocalizationFile.clear();
    });
    ConsoleEvents::connectDfsLines(*wrapper->node()->dfs());

    // Leaves one profile loaded (which starts the node's networking), or
    // ends start-up with its status; the objects made so far are torn down
    // in order on the way out.
    const bool account = !hooks || !hooks->before_account || hooks->before_account(*wrapper);
    if (account) {
        const ConsoleInput input{std::cin, ::isatty(STDIN_FILENO) == 1};
        if (const auto status = startAccount(parser, login, password, *wrapper->node(), input, start_folder)) {
            return *status;
        }
    }

    NetworkManager* network = wrapper->node()->network();
    network->setNetworkVPNHash();

    // The VPN role needs the connector's VPN manager, which Init makes.
    vpn->waitInitialised();
    VPNConnectorManager* connector = vpn->manager;
    if (parser.value(ConsoleOptions::kVpnMode) == QStringLiteral("exit-point")) {
        connector->vpnManager->setVPNServerPermission(morvath::vpn::VPNManager::VPNPermission::SERVER);
        LOG_INFO("Enable VPN Exit Point");
    } else {
        connector->vpnManager->setVPNServerPermission(morvath::vpn::VPNManager::VPNPermission::PROXY);
    }
    // An exit point tells its peers once it has one; a relay offers no
    // exit-point service and announces nothing.
    connector->announceServiceOnFirstConnection();
    if (hooks && hooks->vpn_ready) hooks->vpn_ready(*vpn);
    network->connect_network();
    ConsoleEvents::connectNodeLines(*wrapper->node());

    // Destroyed first after the loop: the terminal gets its settings back.
    // The processor is made on the first line and lives to the process's end.
    std::unique_ptr<SimpleConsole> console(SimpleConsole::start([&wrapper, start_folder](const std::string& line) {
        static ConsoleCommandProcessor processor(*wrapper->node(), nullptr, start_folder);
        processor.processInputCommand(line);
    }));

    // A stop signal taken before the loop runs has no loop to end.
    if (SignalHandling::stop_requested()) return 0;
    if (hooks && hooks->before_loop) hooks->before_loop(*wrapper);
    return QCoreApplication::exec();
}
