/*
 * Captures log output for tests and runs a model deployment on the test thread's event loop. Every
 * LogRecorder shares one process-wide vector of LogLine. record() fills it under a mutex; the
 * recorder installs record() as the plinth log writer when it is built and removes it when it is
 * destroyed. ModelTest owns the loop, a deployment and a view expanded to every class, which
 * serves as direct access to the store. load() puts MOs in through the deployment, drain() runs
 * the loop until nothing is left, and newView() hands out further views from the same factory.
 */
#include "ToolkitTestSupport.h"

#include "plinth/UlmoSysLog.h"

#include <mutex>

namespace toolkittest {

namespace {
// Taken by record() and clear(), the two places that change the shared vector.
std::mutex recordMutex;
// A function-local static, so there is one vector for the whole process, shared by every
// LogRecorder and created on first use.
std::vector<LogLine>& recorded()
{
    static std::vector<LogLine> lines;
    return lines;
}
// A null text is stored as an empty string, so a std::string is never built from a null pointer.
void record(int priority, char const* text)
{
    std::lock_guard<std::mutex> lock(recordMutex);
    recorded().push_back({priority, text ? text : ""});
}
} // namespace

// Clearing first drops records left by an earlier recorder, so queries see only what was written
// while this one lives.
LogRecorder::LogRecorder()
{
    clear();
    plinth::setLogWriter(&record);
}

// Only the writer is removed; the records stay in the shared vector until the next recorder is
// built or clear() is called.
LogRecorder::~LogRecorder()
{
    plinth::setLogWriter(nullptr);
}

// A reference to the shared vector, so records written after the call show up through it.
std::vector<LogLine> const& LogRecorder::lines() const
{
    return recorded();
}

std::vector<std::string> LogRecorder::texts() const
{
    std::vector<std::string> out;
    for (auto const& line : recorded())
        out.push_back(line.text);
    return out;
}

// A substring match on the text, whatever the priority; count() below needs the priority and the
// whole text to be equal.
std::vector<LogLine> LogRecorder::containing(std::string const& part) const
{
    std::vector<LogLine> out;
    for (auto const& line : recorded())
        if (line.text.find(part) != std::string::npos)
            out.push_back(line);
    return out;
}

std::size_t LogRecorder::count(int priority, std::string const& text) const
{
    std::size_t n = 0;
    for (auto const& line : recorded())
        if (line.priority == priority && line.text == text)
            ++n;
    return n;
}

void LogRecorder::clear()
{
    std::lock_guard<std::mutex> lock(recordMutex);
    recorded().clear();
}

// A null element becomes "null", so a list with gaps can still be compared position by position.
std::vector<std::string> names(std::vector<mave::storage::MoBaseCPtr> const& mos)
{
    std::vector<std::string> out;
    for (auto const& m : mos)
        out.push_back(m ? m->distName->getString() : "null");
    return out;
}

std::vector<std::string> names(std::vector<mave::DistName> const& dns)
{
    std::vector<std::string> out;
    for (auto const& d : dns)
        out.push_back(d.getString());
    return out;
}

// Every fixture object, and so every test, starts on a new deployment.
ModelTest::ModelTest()
{
    reset();
}

// The old view is dropped before the deployment that made it is replaced. The new view is then
// expanded to every class, indices 0 to classCount() - 1, with no root, so store() reads and
// writes the whole model.
void ModelTest::reset()
{
    all_.reset();
    deployment = mave::ServiceDeployment::createServiceDeployment(0xbeef, {}, 100, {});
    all_ = deployment->imViewFactory()->create();
    std::vector<mave::ClassName> every;
    for (std::size_t i = 0; i < mave::detail::classCount(); ++i)
        every.push_back(mave::ClassName::fromIndex(i));
    all_->expand(every, boost::none);
}

// The order is view, then deployment, then finish() on the loop, so nothing made by the deployment
// outlives it and the loop is finished last.
ModelTest::~ModelTest()
{
    all_.reset();
    deployment.reset();
    loop.finish();
}

// The flags are padded with false to one per MO, or cut to that length: three MOs with {true} load
// as {true, false, false}. On failure the deployment's error text is appended to the assertion
// message.
void ModelTest::load(std::vector<mave::storage::MoBaseCPtr> const& mos, std::vector<bool> const& local)
{
    std::vector<bool> flags = local;
    flags.resize(mos.size(), false);
    std::string error;
    ASSERT_TRUE(deployment->load(mos, flags, error)) << error;
}

// runOnce(0) returns at once when nothing is queued. Work queued while one pass runs is picked up
// by a later pass, and the loop stops at the first pass that runs nothing.
void ModelTest::drain()
{
    while (loop.runOnce(0)) {
    }
}

// With an empty class list the view is returned as created, without expand().
std::shared_ptr<mave::ImView> ModelTest::newView(std::vector<mave::ClassName> const& classes,
                                                 boost::optional<mave::DistName> const& root)
{
    auto view = deployment->imViewFactory()->create();
    if (!classes.empty())
        view->expand(classes, root);
    return view;
}

} // namespace toolkittest
