// The collector's outputs beside its database: the sinks' forwarders, the
// status page, and the warning of a password every user may read.
#include <thread>

#include "support/FileAccess.h"
#include "support/HostName.h"
#include "tools/q31/collect/Collector.h"
#include "tools/q31/forward/SinkFactory.h"

namespace q31::tool::collect {

namespace {
// A run from cron gives sinks that are up this long to take what it stored;
// the rest waits in the journal for the next run.
constexpr int kDrainMs = 15000;
}  // namespace

void Collector::StartOutputs() {
    if (config_.gateway.empty()) config_.gateway = HostName();
    // Between two runs from cron the gateway is not gone: only a run that
    // dies says "offline".
    config_.mqtt.offlineOnStop = !options_.once;
    for (const MeterSettings& m : config_.meters) config_.mqtt.quantities[m.name] = m.quantities;
    for (std::unique_ptr<forward::Sink>& sink : forward::MakeSinks(config_.postgres, config_.mqtt, config_.gateway)) {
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
    status_->SetChannels(&cycles_);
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
