/*
 * Builds a deployment around a Model and handles the messages peers send it. The constructor finds
 * the communication point for the address, takes its loop or else the current one, and attaches a
 * new model; the destructor detaches it. The create functions then preload a fixture named by the
 * "model" option, committing it with Load origin, and report the result through the config's
 * callback. Each message handler decodes its JSON strictly, refusing unknown fields, and hands
 * updates, execution results, execution requests and executor registrations to the model; any
 * exception inside a handler becomes one logged refusal. ModelArchiver writes the store to a
 * temporary file and renames it over the path.
 */
#include "mave/ServiceDeployment.h"

#include "ImViewImpl.h"
#include "Model.h"
#include "Proxy.h"

#include "mave/Fixture.h"
#include "mave/detail/Json.h"

#include "oam/Application.h"
#include "plinth/UlmoSysLog.h"
#include "oam/detail/EventLoop.h"
#include "oam/tolk/Dispatcher.h"

#include <boost/make_shared.hpp>

#include <cstdio>
#include <fstream>

namespace mave {

using detail::Model;
using detail::json::DecodeError;
using detail::json::Json;
namespace json = detail::json;

namespace {

// The payload is taken to be a Message; a null payload stays null, and handleMessage stops on it.
oam::tolk::Message const* messageOf(void* payload)
{
    return static_cast<oam::tolk::Message const*>(payload);
}

std::string hex16(unsigned short id)
{
    // "0x%04X" of an unsigned short takes at most six characters plus the terminator, so eight
    // bytes are enough: 0x1F becomes "0x001F".
    char text[8];
    std::snprintf(text, sizeof(text), "0x%04X", id);
    return text;
}

void refuse(oam::tolk::Message const& message, std::string const& why)
{
    detail::logLine(EUlmoSysLogSeverityLevel_Error, "refused message " + hex16(message.id()) + " from connection " +
                                                        std::to_string(message.source()) + ": " + why);
}

// Runs a handler body; what it throws refuses the message with one line.
template <class F>
void handleMessage(void* payload, F const& body)
{
    // A null message is dropped without a log line.
    auto const* message = messageOf(payload);
    if (!message)
        return;
    try {
        body(*message);
    } catch (DecodeError const& e) {
        refuse(*message, e.what());
    } catch (std::exception const& e) {
        refuse(*message, e.what());
    }
}

} // namespace

ServiceDeployment::ServiceDeployment(std::uint32_t address, Settings const& settings, std::uint32_t count,
                                     Filter const& filter)
{
    auto* point = oam::tolk::CommunicationPoint::find(address);
    // With no point for the address, the current loop is used; if that is null too, the model is
    // still built and only the log line records it.
    oam::detail::EventLoop* loop = point ? &point->loop() : oam::detail::EventLoop::current();
    if (!loop)
        detail::logLine(EUlmoSysLogSeverityLevel_Error, "no event loop: subscriptions get no deliveries");
    model_ = std::make_shared<Model>(loop, point, address, settings, count, filter);
    // Attaching comes after make_shared because attach needs the model to be already shared.
    model_->attach();
}

ServiceDeployment::~ServiceDeployment()
{
    // Detaching here cuts the model off from its loop and point even while proxies, views or
    // graphs still hold it.
    model_->detach();
}

std::unique_ptr<ServiceDeployment> ServiceDeployment::createServiceDeployment(std::uint32_t address,
                                                                              Settings const& settings,
                                                                              std::uint32_t count,
                                                                              Filter const& filter)
{
    std::unique_ptr<ServiceDeployment> deployment(new ServiceDeployment(address, settings, count, filter));
    // With no config, the fixture is loaded whenever the "model" option is given, and nobody is
    // told the result.
    deployment->preload(nullptr);
    return deployment;
}

std::unique_ptr<ServiceDeployment> ServiceDeployment::createServiceDeployment(Config const& config)
{
    std::unique_ptr<ServiceDeployment> deployment(
        new ServiceDeployment(config.address, config.settings, config.count, config.filter));
    deployment->preload(&config);
    return deployment;
}

void ServiceDeployment::preload(Config const* config)
{
    const auto path = oam::Application::option("model");
    // With a config, its configFlag must also be set; without one, the option alone decides.
    const bool wanted = path && (!config || config->configFlag);
    ModelLoadStatus status = ModelLoadStatus_NoModel;
    std::vector<storage::MoBaseCPtr> loaded;
    if (wanted) {
        std::string error;
        if (loadFixture(*path, error)) {
            status = ModelLoadStatus_Loaded;
            // After a successful load, `loaded` holds every MO in the store in name order.
            model_->forEachInOrder([&](storage::MoBaseCPtr const& mo) { loaded.push_back(mo); });
        } else {
            status = ModelLoadStatus_Failed;
            detail::logLine(EUlmoSysLogSeverityLevel_Error, "model not loaded: " + error);
        }
    }
    // The callback runs even when nothing was wanted, then with NoModel and an empty list; it
    // receives an archiver only when the option names a path.
    if (config && config->modelLoaded) {
        std::unique_ptr<ModelArchiver> archiver;
        if (path)
            archiver = std::make_unique<ModelArchiver>(model_, *path);
        config->modelLoaded(loaded, status, std::move(archiver));
    }
}

bool ServiceDeployment::load(std::vector<storage::MoBaseCPtr> const& mos, std::vector<bool> const& local,
                             std::string& error)
{
    detail::CommitRequest request;
    request.writes = mos;
    // Each flag becomes a set optional, so a loaded MO takes the fixture's flag and does not keep
    // the one of an MO that already exists.
    request.local.assign(local.begin(), local.end());
    request.origin = detail::Origin::Load;
    // No code pointer is passed; the caller sees only the error text.
    return model_->commit(request, error);
}

bool ServiceDeployment::loadFixture(std::string const& path, std::string& error)
{
    std::vector<FixtureMo> fixture;
    if (!readFixture(path, fixture, error))
        return false;
    std::vector<storage::MoBaseCPtr> mos;
    std::vector<bool> local;
    // The fixture is split into two vectors kept at the same indexes, MO and local flag.
    for (auto const& item : fixture) {
        mos.push_back(item.mo);
        local.push_back(item.local);
    }
    return load(mos, local, error);
}

std::size_t ServiceDeployment::moCount() const
{
    return model_->size();
}

Filter const& ServiceDeployment::filter() const
{
    return model_->filter();
}

void ServiceDeployment::setCommitVeto(CommitVeto refuse)
{
    model_->setVeto(std::move(refuse));
}

std::shared_ptr<ImViewFactory> ServiceDeployment::imViewFactory()
{
    return std::make_shared<detail::ViewFactory>(model_);
}

boost::shared_ptr<IProxy> ServiceDeployment::getProxy()
{
    return boost::make_shared<detail::Proxy>(model_);
}

boost::shared_ptr<imgraph::IImGraph> ServiceDeployment::getImGraph()
{
    return boost::make_shared<detail::ImGraph>(model_);
}

void* ServiceDeployment::handle_IMUpdateNotification(void** payload)
{
    if (!payload)
        return nullptr;
    handleMessage(*payload, [&](oam::tolk::Message const& message) {
        const Json j = json::parse(message.data());
        json::expectObject(j, "");
        // Any top-level field besides these three refuses the message before anything else is
        // decoded.
        json::refuseUnknown(j, {"created", "updated", "deleted"}, "");
        detail::CommitRequest request;
        request.origin = detail::Origin::Peer;
        // Created and updated entries are handled alike: both become plain writes, with neither
        // requireNew nor requireExisting set.
        for (char const* section : {"created", "updated"}) {
            auto it = j.find(section);
            if (it == j.end())
                continue;
            json::expectArray(*it, section);
            std::size_t i = 0;
            for (auto const& item : *it) {
                // The label names the entry in errors, such as "updated[2]"; the counter also
                // counts ignored entries, so it matches the entry's position in the message.
                auto decoded = decodeMo(item, std::string(section) + "[" + std::to_string(i++) + "]");
                // MOs of ignored classes are dropped silently, here and among the deletes.
                if (model_->filter().ignored.count(decoded.mo->getClassName()))
                    continue;
                request.writes.push_back(decoded.mo);
                // The local flag is passed only when the entry gave one; none keeps the flag of an
                // MO that exists.
                request.local.push_back(decoded.localGiven ? boost::optional<bool>(decoded.local) : boost::none);
            }
        }
        if (auto it = j.find("deleted"); it != j.end()) {
            std::vector<std::string> names;
            json::decode(*it, names, "deleted");
            for (std::size_t i = 0; i < names.size(); ++i) {
                auto dn = DistName::make(names[i]);
                // One invalid name refuses the whole message before anything is committed.
                if (!dn)
                    throw DecodeError("deleted[" + std::to_string(i) + "]: \"" + names[i] + "\" is not a valid name");
                if (!model_->filter().ignored.count(dn->getClassName()))
                    request.deletes.push_back(*dn);
            }
        }
        // The setting is checked only after the whole message has decoded, so a malformed message
        // reports its decoding error even on a deployment that applies no updates.
        if (!model_->settings().applyUpdates)
            throw DecodeError("this deployment does not apply updates");
        std::string error;
        // A refused commit is thrown as a DecodeError, so it is logged as a refused message like
        // any decoding failure.
        if (!model_->commit(request, error))
            throw DecodeError(error);
    });
    return nullptr;
}

void* ServiceDeployment::handle_IMOperationExecuted(void** payload)
{
    if (!payload)
        return nullptr;
    handleMessage(*payload, [&](oam::tolk::Message const&) {
        auto const& message = *messageOf(*payload);
        const Json j = json::parse(message.data());
        json::expectObject(j, "");
        json::refuseUnknown(j, {"id", "status"}, "");
        std::uint64_t id = 0;
        std::uint32_t status = 0;
        // Both fields are required, and their presence is checked before either is decoded.
        if (!j.contains("id") || !j.contains("status"))
            throw DecodeError("needs \"id\" and \"status\"");
        json::decode(j.at("id"), id, "id");
        json::decode(j.at("status"), status, "status");
        // The number is passed on as an EOperationStatus just as it was received.
        model_->operationExecuted(id, static_cast<EOperationStatus>(status));
    });
    return nullptr;
}

void* ServiceDeployment::handle_IMExecutionRequest(void** payload)
{
    if (!payload)
        return nullptr;
    handleMessage(*payload, [&](oam::tolk::Message const& message) {
        const Json j = json::parse(message.data());
        json::expectObject(j, "");
        json::refuseUnknown(j, {"id", "mo"}, "");
        if (!j.contains("id") || !j.contains("mo"))
            throw DecodeError("needs \"id\" and \"mo\"");
        std::uint64_t id = 0;
        json::decode(j.at("id"), id, "id");
        auto operation = decodeMo(j.at("mo"), "mo").mo;
        // The reply holds only a weak pointer, so it does not keep the model alive, and a reply
        // after the model or its point is gone sends nothing.
        std::weak_ptr<Model> weak = model_;
        const auto connection = message.source();
        auto reply = [weak, connection, id](EOperationStatus status) {
            auto model = weak.lock();
            if (model && model->point())
                model->point()->send(connection, IMOperationExecuted,
                                     Json{{"id", id}, {"status", static_cast<unsigned>(status)}}.dump());
        };
        // With executions not served, the peer still gets an answer for its id, NoExecutor,
        // instead of a refusal.
        if (!model_->settings().serveExecutions)
            reply(EOperationStatus_NoExecutor);
        else
            model_->executeForPeer(operation, reply);
    });
    return nullptr;
}

void* ServiceDeployment::handle_IMExecutorRegistered(void** payload)
{
    if (!payload)
        return nullptr;
    handleMessage(*payload, [&](oam::tolk::Message const& message) {
        const Json j = json::parse(message.data());
        json::expectObject(j, "");
        json::refuseUnknown(j, {"dn"}, "");
        std::string text;
        if (!j.contains("dn"))
            throw DecodeError("needs \"dn\"");
        json::decode(j.at("dn"), text, "dn");
        auto dn = DistName::make(text);
        if (!dn)
            throw DecodeError("dn: \"" + text + "\" is not a valid name");
        // The setting is checked after the name is decoded, so an invalid name is reported first.
        if (!model_->settings().serveExecutions)
            throw DecodeError("this deployment does not take executors");
        // The connection the message came from is recorded as the remote executor for the name.
        model_->registerRemoteExecutor(*dn, message.source());
    });
    return nullptr;
}

void ServiceDeployment::subscribeMessages(oam::tolk::Dispatcher& dispatcher)
{
    // The handles are dropped at once: the dispatcher keeps each handler for its life.
    dispatcher.subscribe(IMUpdateNotification, &ServiceDeployment::handle_IMUpdateNotification, this);
    dispatcher.subscribe(IMOperationExecuted, &ServiceDeployment::handle_IMOperationExecuted, this);
    dispatcher.subscribe(IMExecutionRequest, &ServiceDeployment::handle_IMExecutionRequest, this);
    dispatcher.subscribe(IMExecutorRegistered, &ServiceDeployment::handle_IMExecutorRegistered, this);
    // Unlike the other handlers, this one takes the payload pointer itself and not a pointer to
    // it.
    dispatcher.subscribe(SUlmoConfigSvcRegistry, &ServiceDeployment::handle_SUlmoConfigSvcRegistry, this);
}

void ServiceDeployment::handle_SUlmoConfigSvcRegistry(void* payload)
{
    handleMessage(payload, [&](oam::tolk::Message const& message) {
        // Read by the grammar alone: a sync's token is handed back, never read, so it may be
        // any JSON value, one that reading would refuse (1e400, "\ud800") too.
        boost::optional<std::string> opText, token;
        // Each member comes back as its raw text; a repeated "op" or "token" is not refused, and
        // the last one wins.
        for (auto const& member : json::memberTexts(message.data())) {
            if (member.first == "op")
                opText = member.second;
            else if (member.first == "token")
                token = member.second;
            else
                throw DecodeError("message: unknown field \"" + member.first + "\"");
        }
        if (!opText)
            throw DecodeError("needs \"op\"");
        std::string op;
        // Only the op text is parsed, and it must decode as a string.
        json::decode(json::parse(*opText), op, "op");
        const auto connection = message.source();
        if (op == "hello") {
            Json interest = Json::array();
            for (auto const& cls : model_->filter().interest)
                interest.push_back(std::string(cls));
            // The hello answer goes back through the message's own reply and reports the address,
            // the filter's interest classes and the store's size.
            message.reply(SUlmoConfigSvcRegistry, Json{{"op", "hello"},
                                                       {"address", model_->address()},
                                                       {"interest", interest},
                                                       {"mos", model_->size()}}
                                                      .dump());
        } else if (op == "sync") {
            auto* point = message.communicationPoint();
            if (!point)
                return;
            // The token as it was written: the answer holds no more than the peer sent (or null).
            const std::string answer = "{\"op\":\"sync\",\"token\":" + token.value_or("null") + "}";
            // Nothing more is read from the peer until the answer is out: a peer has one
            // barrier waiting at most, however fast it asks.
            point->holdReading(connection);
            std::weak_ptr<Model> weak = model_;
            // The barrier job holds a weak pointer; if the model or its point is gone by the time
            // it runs, it sends nothing and returns.
            point->loop().postBarrier([weak, connection, answer] {
                auto model = weak.lock();
                if (!model || !model->point())
                    return;
                model->point()->send(connection, SUlmoConfigSvcRegistry, answer);
                model->point()->resumeReading(connection);
            });
        } else {
            // Any op other than hello and sync refuses the message.
            throw DecodeError("op: unknown operation \"" + op + "\"");
        }
    });
}

bool ModelArchiver::archive()
{
    auto model = model_.lock();
    // Once the model is gone, archiving fails without touching the file.
    if (!model)
        return false;
    Json mos = Json::array();
    model->forEachInOrder([&](storage::MoBaseCPtr const& mo) { mos.push_back(encodeMo(*mo)); });
    // The store is written to path plus ".new" and then renamed, so the file at the path is
    // replaced only after a write that succeeded.
    const std::string temporary = path_ + ".new";
    {
        // The inner scope closes the stream before the rename; the checks before and after the
        // write each return false and leave the old file in place.
        std::ofstream out(temporary, std::ios::trunc);
        if (!out)
            return false;
        out << detail::messageText(Json{{"mos", mos}}, 2) << "\n";
        if (!out)
            return false;
    }
    // The result is whether the rename succeeded.
    return std::rename(temporary.c_str(), path_.c_str()) == 0;
}

} // namespace mave
