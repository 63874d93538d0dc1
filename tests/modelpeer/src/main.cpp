// modelpeer: drives a component's model from a shell.
//
//   modelpeer --connect PATH [--timeout SECONDS] COMMAND...
//
//   hello               wait until the component's model service answers; print its answer
//   load FILE           send the MOs of a fixture file
//   create JSON         create (or update) the MO or array of MOs given as JSON
//   delete DN           delete an MO and everything below it
//   wait CLASS [COUNT]  wait until the component has published COUNT (1) MOs of CLASS;
//                       print them as JSON
//   sync                wait until the component has handled everything sent before
//   watch SECONDS       print every message from the component for that long
//   send ID JSON        send one message: the identifier (0x3623 or 13859) and its text
//   expect ID JSON      the next message from the component must be this one (the same
//                       identifier and the same JSON value, members in any order);
//                       print it as it came
//   layout STATUS [COUNT]  play the VM-layout calculator until COUNT (1)
//                       CALCULATE_VM_LAYOUT_TASKs the component published are answered
//                       with a RESULT of that status; print the tasks answered
//   timings [--groups] [COUNT]  play the timings calculators (timing groups, reference
//                       point, AxC delay, offsets), every answer with status 0, until
//                       COUNT (1) CALCULATE_TIMINGS_RESULTs were published; print the
//                       tasks answered and the results. With --groups the timing-groups
//                       calculator also writes the timing group it formed: the task's
//                       channels as TIMING_GROUP-1 under their BBTOP_M
//
// Commands run in order; the first that fails ends the run with status 1.
#include "modelpeer/Calculators.h"
#include "modelpeer/LayoutCalculator.h"
#include "modelpeer/ModelPeer.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace {

int usage()
{
    std::cerr << "usage: modelpeer --connect PATH [--timeout SECONDS] "
                 "{hello | load FILE | create JSON | delete DN | wait CLASS [COUNT] | sync | watch SECONDS | "
                 "send ID JSON | expect ID JSON | layout STATUS [COUNT] | timings [--groups] [COUNT]}...\n";
    return 2;
}

bool isNumber(std::string const& s)
{
    return !s.empty() && s.size() < 10 && s.find_first_not_of("0123456789") == std::string::npos;
}

// A message identifier as hexadecimal ("0x3623") or decimal text.
bool parseIdentifier(std::string const& text, unsigned short& id)
{
    if (text.empty() || text.size() > 6)
        return false;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 0);
    if (*end != '\0' || value > 0xffff || text[0] == '-' || text[0] == '+')
        return false;
    id = static_cast<unsigned short>(value);
    return true;
}

std::string hex(unsigned short id)
{
    char text[8];
    std::snprintf(text, sizeof(text), "0x%04X", id);
    return text;
}

// The BBTOP_M step of a name and what lies above it; empty when there is none.
std::string bbtopOf(std::string const& dn)
{
    const auto at = dn.find("BBTOP_M-");
    if (at == std::string::npos || (at != 0 && dn[at - 1] != '/'))
        return std::string();
    return dn.substr(0, dn.find('/', at));
}

// Plays the four timings calculators until `count` merged results are published.
bool playTimings(modelpeer::ModelPeer& peer, bool formGroups, std::size_t count, std::chrono::milliseconds timeout)
{
    using modelpeer::Calculators;
    using modelpeer::Json;
    Calculators calculators(peer);
    if (formGroups)
        calculators.timingGroups = [](Json const& task) {
            Json channels = task.value("data", Json::object()).value("channels", Json::array());
            const std::string bbtop =
                channels.empty() || !channels[0].is_string() ? std::string() : bbtopOf(channels[0].get<std::string>());
            if (bbtop.empty())
                return Json::array();
            return Json::array({modelpeer::mo(bbtop + "/TIMING_GROUP-1", {{"channels", channels}, {"referenceFlag", 0}})});
        };
    auto results = [&] { return peer.ofClass("CALCULATE_TIMINGS_RESULT"); };
    calculators.serve(timeout, [&] { return peer.countOf("CALCULATE_TIMINGS_RESULT") >= count; });
    const std::pair<Calculators::Role, char const*> roles[] = {
        {Calculators::Role::TimingGroups, "timing groups"},
        {Calculators::Role::ReferencePoint, "reference point"},
        {Calculators::Role::AxcDelay, "AxC delay"},
        {Calculators::Role::Offsets, "offsets"}};
    for (auto const& role : roles)
        for (auto const& task : calculators.tasks(role.first))
            std::cout << "answered " << task.value("dn", "") << " as the " << role.second << " calculator"
                      << std::endl;
    for (auto const& result : results())
        std::cout << result.dump() << std::endl;
    if (results().size() < count) {
        std::cerr << "modelpeer: no " << count << " CALCULATE_TIMINGS_RESULT in time\n";
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    using namespace modelpeer;
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string path;
    std::chrono::milliseconds timeout = 10s;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        if (args[i] == "--connect" && i + 1 < args.size())
            path = args[++i];
        else if (args[i] == "--timeout" && i + 1 < args.size() && isNumber(args[i + 1]))
            timeout = std::chrono::seconds(std::stoi(args[++i]));
        else
            break;
    }
    if (path.empty() || i == args.size())
        return usage();

    ModelPeer peer;
    if (!peer.connect(path, timeout)) {
        std::cerr << "modelpeer: cannot connect to " << path << "\n";
        return 1;
    }
    for (; i < args.size(); ++i) {
        std::string const& command = args[i];
        auto argument = [&]() -> std::string const* { return i + 1 < args.size() ? &args[++i] : nullptr; };
        bool ok = true;
        if (command == "hello") {
            auto reply = peer.hello(timeout);
            ok = reply.has_value();
            if (ok)
                std::cout << reply->dump() << std::endl;
        } else if (command == "load") {
            auto file = argument();
            if (!file)
                return usage();
            std::string error;
            ok = peer.loadFixture(*file, error);
            if (!ok)
                std::cerr << "modelpeer: " << error << "\n";
        } else if (command == "create") {
            auto text = argument();
            if (!text)
                return usage();
            Json mos = Json::parse(*text, nullptr, false);
            if (mos.is_discarded()) {
                std::cerr << "modelpeer: not JSON: " << *text << "\n";
                return 2;
            }
            ok = peer.create(mos);
        } else if (command == "delete") {
            auto dn = argument();
            if (!dn)
                return usage();
            ok = peer.remove({*dn});
        } else if (command == "wait") {
            auto cls = argument();
            if (!cls)
                return usage();
            std::size_t count = 1;
            if (i + 1 < args.size() && isNumber(args[i + 1]))
                count = std::stoul(args[++i]);
            auto found = peer.waitFor(*cls, count, timeout);
            ok = found.size() >= count;
            for (auto const& m : found)
                std::cout << m.dump() << std::endl;
            if (!ok)
                std::cerr << "modelpeer: no " << count << " " << *cls << " in time\n";
        } else if (command == "sync") {
            ok = peer.sync(timeout);
        } else if (command == "watch") {
            auto seconds = argument();
            if (!seconds || !isNumber(*seconds))
                return usage();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::stoi(*seconds));
            while (std::chrono::steady_clock::now() < deadline) {
                auto message = peer.receive(std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now()));
                if (!message)
                    break;
                char id[8];
                std::snprintf(id, sizeof(id), "0x%04X", message->id);
                std::cout << id << " " << message->payload << std::endl;
            }
        } else if (command == "send" || command == "expect") {
            auto idText = argument();
            auto text = argument();
            unsigned short id = 0;
            if (!idText || !text || !parseIdentifier(*idText, id))
                return usage();
            if (command == "send") {
                ok = peer.send(id, *text);
            } else {
                const Json wanted = Json::parse(*text, nullptr, false);
                if (wanted.is_discarded()) {
                    std::cerr << "modelpeer: not JSON: " << *text << "\n";
                    return 2;
                }
                auto message = peer.receive(timeout);
                ok = message && message->id == id && Json::parse(message->payload, nullptr, false) == wanted;
                if (message)
                    peer.keep(*message);
                if (ok)
                    std::cout << hex(id) << " " << message->payload << std::endl;
                if (!ok)
                    std::cerr << "modelpeer: expected " << hex(id) << " " << wanted.dump() << "\n  got "
                              << (message ? hex(message->id) + " " + message->payload : std::string("nothing"))
                              << "\n";
            }
        } else if (command == "layout") {
            auto status = argument();
            if (!status || !isNumber(*status) || std::stoul(*status) > 255)
                return usage();
            std::size_t count = 1;
            if (i + 1 < args.size() && isNumber(args[i + 1]))
                count = std::stoul(args[++i]);
            LayoutCalculator calculator(peer, static_cast<unsigned>(std::stoul(*status)));
            ok = calculator.answer(count, timeout);
            for (auto const& task : calculator.answered())
                std::cout << "answered " << task << " with status " << calculator.status << std::endl;
            if (!ok)
                std::cerr << "modelpeer: no " << count << " CALCULATE_VM_LAYOUT_TASK in time\n";
        } else if (command == "timings") {
            bool formGroups = false;
            if (i + 1 < args.size() && args[i + 1] == "--groups") {
                formGroups = true;
                ++i;
            }
            std::size_t count = 1;
            if (i + 1 < args.size() && isNumber(args[i + 1]))
                count = std::stoul(args[++i]);
            ok = playTimings(peer, formGroups, count, timeout);
        } else {
            std::cerr << "modelpeer: unknown command \"" << command << "\"\n";
            return usage();
        }
        if (!ok) {
            if (command != "load" && command != "wait" && command != "expect" && command != "layout" &&
                command != "timings")
                std::cerr << "modelpeer: " << command << " failed\n";
            return 1;
        }
    }
    return 0;
}
