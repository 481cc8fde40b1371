#include "tools/q31/collect/Collector.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <thread>

#include "support/FileAccess.h"
#include "support/HostName.h"
#include "tools/q31/collect/StoreFullError.h"
#include "tools/q31/collect/VirtualLineSpec.h"
#include "tools/q31/common/ToolError.h"
#include "tools/q31/forward/SinkFactory.h"

namespace q31::tool::collect {

Collector::Collector(CollectConfig config, const CollectOptions& options, PluginApi& api)
    : config_(std::move(config)),
      options_(options),
      api_(api),
      out_(options.jsonl, options.logLevel, options.journal) {}

Collector::~Collector() { TearDown(); }

void Collector::Build() {
    std::map<std::string, Line*> byPort;
    const auto now = Clock::now();
    for (const MeterSettings& settings : config_.meters) {
        auto slot = std::make_unique<Slot>();
        slot->job = std::make_unique<MeterJob>(settings, api_, *store_, out_, options_.trace);
        slot->due = slot->nextArchive = now;
        Line*& line = byPort[settings.port];
        if (!line) {
            lines_.push_back(std::make_unique<Line>());
            line = lines_.back().get();
            line->port = settings.port;
            line->retryAt = now;
        }
        line->meters.push_back(slot.get());
        slots_.push_back(std::move(slot));
    }
}

void Collector::TearDown() {
    for (const auto& s : slots_)
        if (s->active) s->job->Cancel();
    // Sessions go before the lines they write on.
    for (const auto& s : slots_) s->job.reset();
    slots_.clear();
    lines_.clear();
}

namespace {
// A pause as an operator reads it: whole seconds, or tenths below ten (a
// back-off of 300 ms is not "0 s").
std::string SecondsText(long long ms) {
    char text[32];
    if (ms >= 10000 || ms % 1000 == 0) std::snprintf(text, sizeof text, "%lld s", (ms + 500) / 1000);
    else std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
    return text;
}
}  // namespace

Collector::Clock::duration Collector::Backoff(int failuresInRow) const {
    long long ms = config_.retryBaseMs;
    for (int i = 1; i < failuresInRow && ms < config_.retryMaxMs; ++i) ms *= 2;
    return std::chrono::milliseconds(std::min<long long>(ms, config_.retryMaxMs));
}

bool Collector::OpenLine(Line& line, Clock::time_point now) {
    if (line.open) return true;
    if (now < line.retryAt) return false;
    // The first meter's line settings (and, for a virtual line, its sim table) make the line.
    auto port = std::make_unique<MeterLine>(LineSpecOf(line.meters.front()->job->Spec()));
    std::string why;
    if (!port->Open()) why = port->Error();
    for (Slot* s : line.meters) {
        if (!why.empty() || s->finished) break;
        if (!s->job->Attach(port->Handle()))
            why = "the plug-in refused the line options (address, time-out, send limit, confirmation) of " +
                  s->job->Spec().name;
    }
    if (why.empty()) {
        if (!line.lastError.empty()) out_.Info("port " + line.port + " is open again");
        line.lastError.clear();
        line.open = std::move(port);
        return true;
    }
    for (Slot* s : line.meters) s->job->Detach();
    ++line.failures;
    line.retryAt = now + Backoff(line.failures);
    const bool busy = port->Busy();
    port.reset();
    // Once per change, not once per try: a port that stays away is not news.
    // A run from cron tries only its retries, and says so.
    if (why != line.lastError && !options_.once)
        out_.Error(why + "; trying again with back-off (up to " + SecondsText(config_.retryMaxMs) + ")");
    else if (why != line.lastError && config_.retries == 0)
        out_.Error(why + "; not tried again in this run (retries = 0)");
    else if (why != line.lastError)
        out_.Error(why + "; tried again up to " + std::to_string(config_.retries) + " times in this run");
    line.lastError = why;
    for (Slot* s : line.meters) {
        if (s->finished) continue;
        if (s->due <= now) {
            s->job->Unreachable(run_, kExitPortOpen, busy ? "port busy" : "port error", why);
            AttemptFailed(*s, now);
        }
        // Every meter of the line waits for the line.
        if (!s->finished) s->due = std::max(s->due, line.retryAt);
    }
    return false;
}

void Collector::CloseLine(Line& line, Clock::time_point now, const std::string& why) {
    for (Slot* s : line.meters) {
        if (s->active) {
            s->job->Cancel();
            s->active = false;
        }
        s->job->Detach();
    }
    line.open.reset();
    line.retryAt = now + Backoff(line.failures);
    line.lastError = why;
    // With --once the line is opened again only for a meter with retries left.
    const bool again = std::any_of(line.meters.begin(), line.meters.end(), [](const Slot* s) { return !s->finished; });
    if (again)
        out_.Error("port " + line.port + " failed (" + why + "): closed, opened again in " +
                   SecondsText(std::chrono::duration_cast<std::chrono::milliseconds>(line.retryAt - now).count()));
    else out_.Error("port " + line.port + " failed (" + why + "): closed, not tried again in this run");
    for (Slot* s : line.meters)
        if (!s->finished) s->due = std::max(s->due, line.retryAt);
}

void Collector::AttemptFailed(Slot& s, Clock::time_point now) {
    ++s.failures;
    // Once per change: a meter that stays silent is told once, not at every try
    // (the port's own failures are told by the line).
    const std::string& why = s.job->Failure();
    const ExitStatus status = s.job->FailureStatus();
    if (status == kExitPortOpen || status == kExitPortFailed) out_.Debug(why);
    else out_.Log(why != s.lastFailure ? LogLevel::Warn : LogLevel::Debug, why);
    s.lastFailure = why;
    if (options_.once && s.failures > config_.retries) s.finished = s.failed = true;
    else s.due = now + Backoff(s.failures);
}

void Collector::StoreFull(Line& line, const std::string& why, Clock::time_point now) {
    if (diskFullTries_++ == 0) {
        out_.Error(why + ": nothing is stored until there is space again; the meters are tried again meanwhile");
        try {
            store_->NoteRunStatus(run_, "disk full");
        } catch (const ToolError&) {
            // Full for that too: the next run finds this one without an end and says so.
        }
    }
    // The batch was rolled back; the meters keep it, and the next pass
    // reads it again.
    for (Slot* s : line.meters) {
        if (s->active) s->job->Cancel();
        s->active = false;
        if (!s->finished) s->due = std::max(s->due, now + Backoff(diskFullTries_));
    }
}

void Collector::PassEnded(Line& line, Slot& s, MeterJob::State state, Clock::time_point now) {
    s.active = false;
    // Every pass ends with its attempt written: the disk takes writes again.
    if (diskFullTries_ > 0) {
        diskFullTries_ = 0;
        out_.Info("the database takes writes again: collecting goes on");
        store_->NoteRunStatus(run_, "running");
    }
    if (state == MeterJob::State::Done) {
        if (s.failures > 0)
            out_.Info(s.job->Spec().name + ": read again after " + std::to_string(s.failures) + " failed attempt" +
                      (s.failures == 1 ? "" : "s"));
        s.failures = 0;
        s.lastFailure.clear();
        line.failures = 0;
        read_.insert(s.job->Spec().name);
        if (options_.once) {
            s.finished = true;
            return;
        }
        // Periods count from the start of a pass, so that they do not drift by
        // the time each pass takes.
        const MeterSettings& m = s.job->Spec();
        if (s.archivePass)
            s.nextArchive = s.passStarted + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double, std::ratio<60>>(m.archiveEveryMin));
        auto next = s.nextArchive;
        if (m.currentEveryMin > 0) next = std::min(next, s.passStarted + std::chrono::minutes(m.currentEveryMin));
        s.due = std::max(next, now);
        return;
    }
    AttemptFailed(s, now);
    if (s.job->FailureStatus() == kExitPortFailed) {
        ++line.failures;
        CloseLine(line, now, s.job->Failure());
    }
}

void Collector::StartPass(Slot& s, Clock::time_point now) {
    s.active = true;
    s.passStarted = now;
    s.archivePass = options_.once || now >= s.nextArchive;
    s.job->Begin(run_, s.archivePass);
    s.job->Poll();
}

void Collector::PollLine(Line& line, Clock::time_point now) {
    for (Slot* s : line.meters) {
        if (!s->active) continue;
        const MeterJob::State state = s->job->Poll();
        if (state == MeterJob::State::Done || state == MeterJob::State::Failed) PassEnded(line, *s, state, now);
        if (!line.open) return;  // closed: its meters wait for it
    }
    for (Slot* s : line.meters) {
        if (s->finished || s->active || s->due > now) continue;
        if (!OpenLine(line, now)) return;
        StartPass(*s, now);
    }
}

void Collector::Wait(Clock::time_point nextDue, bool anyActive) {
    int waitMs = 20;
    if (!anyActive) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextDue - Clock::now()).count();
        waitMs = static_cast<int>(std::clamp<long long>(left, 1, 200));
    }
    api_.PumpMessages(waitMs);
}

bool Collector::AllFinished() const {
    return std::all_of(slots_.begin(), slots_.end(), [](const std::unique_ptr<Slot>& s) { return s->finished; });
}

void Collector::Reload() {
    CollectConfig fresh;
    try {
        fresh = options_.reload();
    } catch (const ToolError& e) {
        out_.Error(std::string("the configuration was not reloaded: ") + e.what());
        return;
    }
    // The database stays open for the whole run: another file is another
    // journal, which the sinks' positions do not belong to.
    if (fresh.db != config_.db && options_.db == config_.db)
        out_.Warn("db changed to " + fresh.db + ": ignored until the collector is restarted; still writing to " +
                  options_.db);
    // Between batches: what the passes on the line stored stays, and the
    // next passes go on from there.
    for (const auto& s : slots_) earlier_.AddStored(s->job->Stored());
    StopOutputs();
    TearDown();
    config_ = std::move(fresh);
    Build();
    StartOutputs();
    out_.Info("configuration reloaded: " + std::to_string(config_.meters.size()) + " meters on " +
              std::to_string(lines_.size()) + " lines");
}

namespace {
// With --once (cron), a database held for longer than this fails the run; a
// collector that watches waits for as long as it takes.
constexpr long long kOnceLockLimitMs = 120000;
constexpr long long kLockToldAfterMs = 1000;
}  // namespace

bool Collector::KeepWaitingForDatabase(long long waitedMs) {
    if (waitedMs >= kLockToldAfterMs && lockedMs_ < 0) {
        out_.Warn("the database " + options_.db +
                  " is locked by another program: waiting (the meters' data waits in memory)");
        lockedMs_ = waitedMs;
    }
    if (lockedMs_ >= 0) lockedMs_ = waitedMs;
    // The wait is the loop's turn: the watchdog must not take it for a hang.
    notify_.Alive();
    if (signals_.stop && *signals_.stop) {
        stoppedWhileLocked_ = true;
        return false;
    }
    return !(options_.once && waitedMs > kOnceLockLimitMs);
}

int Collector::Run(CollectSignals signals) {
    signals_ = signals;
    try {
        // Opened here, with the wait for a database another program holds
        // in force from the first statement: a collector started during a
        // long report waits it out as it would later on.
        store_ = std::make_unique<CollectStore>(
            options_.db, [this](long long waitedMs) { return KeepWaitingForDatabase(waitedMs); });
        run_ = store_->BeginRun(options_.once ? "once" : "watch");
        if (const auto earlier = store_->UnendedRunBefore(run_))
            out_.Warn("run " + std::to_string(earlier->first) + " has no end on record (status \"" + earlier->second +
                      "\"): it was killed, the machine stopped, or the disk was too full to write its end");
    } catch (const ToolError&) {
        if (!stoppedWhileLocked_) throw;
        out_.Warn("stopped while the database was locked by another program: nothing was read");
        return 0;
    }
    // The status page's clients must not take the descriptors the sinks and
    // the database need.
    RaiseOpenFileLimit();
    Build();
    WarnOfOpenSecrets();
    StartOutputs();
    notify_.Ready("collecting " + std::to_string(slots_.size()) + (slots_.size() == 1 ? " meter" : " meters"));
    bool interrupted = false;
    try {
        for (;;) {
            notify_.Alive();
            if (signals.stop && *signals.stop) {
                interrupted = true;
                break;
            }
            if (signals.reload && *signals.reload) {
                *signals.reload = 0;
                if (options_.reload) {
                    notify_.Reloading();
                    Reload();
                    notify_.Ready("collecting " + std::to_string(slots_.size()) +
                                  (slots_.size() == 1 ? " meter" : " meters"));
                }
            }
            if (lockedMs_ >= 0) {
                out_.Info("the database is free again after " + std::to_string(lockedMs_ / 1000) + " s");
                lockedMs_ = -1;
            }
            const auto now = Clock::now();
            auto nextDue = now + std::chrono::seconds(1);
            bool anyActive = false;
            for (auto& line : lines_) {
                try {
                    PollLine(*line, now);
                } catch (const StoreFullError& e) {
                    // A run from cron ends with it (status 1); one that
                    // watches waits for space.
                    if (options_.once) {
                        try {
                            store_->NoteRunStatus(run_, "disk full");
                        } catch (const ToolError&) {
                        }
                        throw;
                    }
                    StoreFull(*line, e.what(), now);
                }
                for (Slot* s : line->meters) {
                    anyActive = anyActive || s->active;
                    if (!s->finished && !s->active) nextDue = std::min(nextDue, s->due);
                }
            }
            if (options_.once && AllFinished()) break;
            Wait(nextDue, anyActive);
        }
    } catch (const ToolError&) {
        // A stop that came while another program held the database: the
        // batch waiting to be written is dropped (the next run reads it
        // again from the meters), and the stop goes on as any other.
        if (!stoppedWhileLocked_) throw;
        out_.Warn(
            "stopped while the database was locked by another program: what was read since the last batch "
            "stored is read again by the next run");
        interrupted = true;
    }
    notify_.Stopping();
    return Finish(interrupted);
}

int Collector::Finish(bool interrupted) {
    for (const auto& s : slots_)
        if (s->active) s->job->Cancel();
    RunTotals totals = earlier_;
    totals.metersOk = static_cast<int>(read_.size());
    std::vector<std::string> failures;
    for (const auto& s : slots_) {
        totals.AddStored(s->job->Stored());
        // A meter whose last attempt failed.
        if (s->failed || s->failures > 0) {
            ++totals.metersFailed;
            failures.push_back(s->job->Failure());
        }
    }
    // The exit status tells the kind of failure of the first meter (in the
    // configuration's order) that stayed failed.
    int status = 0;
    for (const auto& s : slots_)
        if (!status && s->failed && s->job->FailureStatus() != kExitOk) status = s->job->FailureStatus();
    try {
        store_->EndRun(run_, totals, interrupted ? "interrupted" : (failures.empty() ? "done" : "failures"));
    } catch (const StoreFullError& e) {
        out_.Error(std::string(e.what()) + ": the run's end is not on record");
    } catch (const ToolError&) {
        // Still held: the run's row stays open, as a killed run's does.
        if (!stoppedWhileLocked_) throw;
    }
    out_.Summary(totals, failures, interrupted);
    std::vector<std::string> down;
    if (options_.once && !interrupted) down = DrainOutputs();
    StopOutputs();
    TearDown();
    if (interrupted) return 0;
    // The meters' status first: a sink that is down has its own only when
    // every meter was read.
    if (status == 0 && !down.empty()) {
        std::string names;
        for (const std::string& d : down) names += (names.empty() ? "" : ", ") + d;
        out_.Error("sink" + std::string(down.size() == 1 ? " " : "s ") + names +
                   ": not reached, or refused what was shipped; what this run stored waits in the journal for the "
                   "next run");
        status = kExitSinkDown;
    }
    return status;
}

namespace {
// A run from cron gives sinks that are up this long to take what it stored;
// the rest waits in the journal for the next run.
constexpr int kDrainMs = 15000;
}  // namespace

void Collector::StartOutputs() {
    if (config_.gateway.empty()) config_.gateway = HostName();
    for (std::unique_ptr<forward::Sink>& sink : forward::MakeSinks(config_)) {
        forward::ForwarderOptions o;
        o.db = options_.db;
        o.groupRows = static_cast<std::size_t>(config_.postgres.batchRows);
        o.log = [this](const std::string& text, bool failure) {
            out_.Log(failure ? LogLevel::Warn : LogLevel::Info, "sink " + text);
        };
        forwarders_.push_back(std::make_unique<forward::Forwarder>(std::move(sink), std::move(o)));
        forwarders_.back()->Start();
    }
    if (!config_.http.enabled) return;
    status_ = std::make_unique<forward::StatusServer>(config_.http, options_.db, config_.gateway, [this] {
        std::vector<forward::ForwardStatus> all;
        for (const auto& f : forwarders_) all.push_back(f->Status());
        return all;
    });
    std::string why;
    if (status_->Start(&why)) {
        out_.Info("metrics and status page on http://" + config_.http.listen + "/");
    } else {
        // Collecting matters more than showing it.
        out_.Error("no status page: " + why);
        status_.reset();
    }
}

void Collector::StopOutputs() {
    // The page reads the forwarders' status: it goes first.
    status_.reset();
    for (const auto& f : forwarders_) f->RequestStop();
    forwarders_.clear();
}

std::vector<std::string> Collector::DrainOutputs() {
    const std::int64_t newest = store_->NewestJournalSeq();
    const auto deadline = Clock::now() + std::chrono::milliseconds(kDrainMs);
    std::vector<std::string> down;
    for (const auto& f : forwarders_) {
        f->Wake();
        // A run shorter than a first connection gives it its time.
        while (!f->Status().tried && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const forward::ForwardStatus st = f->Status();
        if (!st.connected) {
            // Down: its backlog waits for the next run.
            if (st.failing || !st.reached) down.push_back(st.sink);
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (!f->WaitFor(newest, static_cast<int>(std::max<long long>(left, 1)))) {
            const forward::ForwardStatus now = f->Status();
            if (now.failing) down.push_back(now.sink);
            out_.Warn("sink " + now.sink + ": " + std::to_string(now.backlogRows) +
                      " journal entries left for the next run");
        }
    }
    return down;
}

namespace {
// postgresql://USER:PASSWORD@..., or a password=... of either form.
bool UrlHoldsPassword(const std::string& url) {
    if (url.find("password") != std::string::npos) return true;
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return false;
    const auto end = url.find_first_of("/?", scheme + 3);
    const std::string authority = url.substr(scheme + 3, end == std::string::npos ? end : end - scheme - 3);
    const auto at = authority.rfind('@');
    return at != std::string::npos && authority.find(':') < at;
}

// Not chmod o-r: the service's own user (DynamicUser) reads the
// configuration only while every user may, and would be shut out.
constexpr const char* kSecretAdvice =
    ": keep the password in a file only root may read, handed to the service with LoadCredential=NAME:FILE and "
    "named as password_file = \"${CREDENTIALS_DIRECTORY}/NAME\" (see q31(1))";
}  // namespace

void Collector::WarnOfOpenSecrets() const {
    if (config_.postgres.enabled && UrlHoldsPassword(config_.postgres.url) && !options_.configPath.empty() &&
        ReadableByOthers(options_.configPath))
        out_.Warn(options_.configPath + " has a password in [sink.postgres] url and every user may read it" +
                  kSecretAdvice);
    for (const std::string* file : {&config_.postgres.passwordFile, &config_.mqtt.passwordFile})
        if (!file->empty() && ReadableByOthers(*file))
            out_.Warn(*file + " holds a password and every user may read it" + kSecretAdvice);
}

}  // namespace q31::tool::collect
