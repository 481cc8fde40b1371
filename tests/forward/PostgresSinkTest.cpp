// The PostgreSQL sink against a real server the test starts: every kind of
// batch arrives as the literals it was made of, a group shipped again adds
// nothing, gateways keep apart, the operator's queries in the docs answer,
// a server that dies in the middle of a shipment loses nothing, no
// password reaches a message, and the dashboards' queries find the rows.
#include "tools/q31/forward/PostgresSink.h"

#include <libpq-fe.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/forward/JournalFixture.h"
#include "tests/forward/PostgresServer.h"
#include "tests/forward/ServerRules.h"
#include "tools/q31/forward/Forwarder.h"

namespace q31::tool::forward {
namespace {

using test::PostgresServer;
using Rows = std::vector<std::string>;

// The generation of the gateway database the tests ship from.
#define GEN "0a1b2c3d4e5f6789"

JournalOrigin Origin(std::int64_t position, const std::string& generation = GEN, std::int64_t newest = 1000) {
    return {generation, position, newest};
}

JournalBatch Archive(std::int64_t seq, const std::string& meter, std::uint32_t serial, std::int64_t epoch,
                     const std::string& series, int module, std::uint32_t first, std::vector<std::int64_t> values) {
    JournalBatch b;
    b.seq = seq;
    b.committedAt = 1796720000 + seq;
    b.kind = JournalBatch::Kind::Archive;
    b.meter = meter;
    b.serial = serial;
    b.epoch = epoch;
    b.archive.series = series;
    b.archive.module = module;
    b.archive.first = first;
    b.archive.values = std::move(values);
    return b;
}

JournalBatch Attempt(std::int64_t seq, const std::string& meter, std::int64_t id, std::optional<std::uint32_t> found,
                     std::int64_t startedAt, const std::string& outcome, int failures) {
    JournalBatch b;
    b.seq = seq;
    b.kind = JournalBatch::Kind::Attempt;
    b.meter = meter;
    b.serial = 310001;
    b.attempt = {id, 310001, found,    startedAt,   startedAt + 4, outcome, outcome == "ok" ? "" : "meter silent",
                 12, 2,      failures, std::nullopt};
    return b;
}

// One of every kind, seq 11..18, of meter "hall-3".
std::vector<JournalBatch> EveryKind() {
    std::vector<JournalBatch> g;
    g.push_back(Archive(11, "hall-3", 310001, 0, "e_hour", 1, 100, {5000, 5012, -7}));
    g.back().archive.gap = std::make_pair(90u, 94u);
    g.back().archive.stamps = {{1796716800, true, 5.0, "GJ"}, {1796720400, false, 5.012, "GJ"}, {}};
    g.push_back(Archive(12, "hall-3", 310001, 0, "time_hour", 0, 100, {4000000000LL}));
    JournalBatch s;
    s.seq = 13;
    s.kind = JournalBatch::Kind::Snapshot;
    s.meter = "hall-3";
    s.serial = 310001;
    s.snapshot = {"current", 1796720400, R"({"flow": [1.5, 0]})"};
    g.push_back(s);
    JournalBatch l;
    l.seq = 14;
    l.committedAt = 1796720500;
    l.kind = JournalBatch::Kind::Log;
    l.meter = "hall-3";
    l.serial = 310001;
    l.log = {"error", 0, 3, {{3, 0, {1, 2, 3, 4, 5, 6, 7, 8}}, {3, 1, {0xFF, 0, 0, 0, 0, 0, 0, 0x10}}}, {}};
    g.push_back(l);
    JournalBatch h = l;
    h.seq = 15;
    h.committedAt = 1796720501;
    h.log = {"error", 0, 0, {}, {4, 65535}};
    g.push_back(h);
    g.push_back(Attempt(16, "hall-3", 7, 310001u, 1796720000, "ok", 0));
    g.push_back(Attempt(17, "hall-3", 8, std::nullopt, 1796723600, "no answer", 1));
    JournalBatch e;
    e.seq = 18;
    e.kind = JournalBatch::Kind::Event;
    e.meter = "hall-3";
    e.serial = 310001;
    e.epoch = 1;
    e.event = {3, "reset", "counters went back", 1796724000};
    g.push_back(e);
    return g;
}

class PostgresSinkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!PostgresServer::Available()) return;
        try {
            server_ = new PostgresServer();
        } catch (const std::runtime_error& e) {
            startError_ = e.what();
        }
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!startError_.empty()) FAIL() << startError_;
        Q31_NEED_SERVER(server_ != nullptr, "PostgreSQL server (/usr/lib/postgresql/*/bin)");
        static int databases = 0;
        db_ = "sink" + std::to_string(++databases);
        server_->CreateDatabase(db_);
    }

    std::unique_ptr<PostgresSink> Sink(const std::string& gateway) {
        forward::PostgresSinkSettings settings;
        settings.enabled = true;
        settings.url = server_->Url(db_);
        return std::make_unique<PostgresSink>(settings, gateway);
    }
    Rows Query(const std::string& sql, const Rows& params = {}) { return server_->Rows(db_, sql, params); }

    static PostgresServer* server_;
    static std::string startError_;
    std::string db_;
};
PostgresServer* PostgresSinkTest::server_ = nullptr;
std::string PostgresSinkTest::startError_;

TEST_F(PostgresSinkTest, EveryKindArrivesOnceWithItsPosition) {
    auto sink = Sink("north");
    EXPECT_EQ(sink->Name(), "postgres");
    EXPECT_EQ(sink->Connect(Origin(0)).position, 0);
    sink->Ship(EveryKind());
    sink->Ship(EveryKind());

    EXPECT_EQ(Query("SELECT * FROM archive_values ORDER BY series, record"),
              (Rows{"north|hall-3|310001|0|1|e_hour|100|5000|" GEN "|2026-12-08 08:00:00+00|t|5|GJ",
                    "north|hall-3|310001|0|1|e_hour|101|5012|" GEN "|2026-12-08 09:00:00+00|f|5.012|GJ",
                    "north|hall-3|310001|0|1|e_hour|102|-7|" GEN "|NULL|f|NULL|NULL",
                    "north|hall-3|310001|0|0|time_hour|100|4000000000|" GEN "|NULL|f|NULL|NULL"}));
    EXPECT_EQ(Query("SELECT * FROM gaps"), (Rows{"north|hall-3|310001|0|1|e_hour|90|94|1796720011|" GEN}));
    EXPECT_EQ(Query("SELECT gateway, meter, kind, taken_at, serial, data->'flow'->>0 FROM snapshots"),
              (Rows{"north|hall-3|current|1796720400|310001|1.5"}));
    EXPECT_EQ(Query("SELECT * FROM log_records ORDER BY position"),
              (Rows{"north|hall-3|310001|0|error|0|3|0|\\x0102030405060708|1796720500|" GEN,
                    "north|hall-3|310001|0|error|0|3|1|\\xff00000000000010|1796720500|" GEN}));
    EXPECT_EQ(Query("SELECT * FROM log_heads"), (Rows{"north|hall-3|310001|0|error|0|{4,65535}|1796720501|15|" GEN}));
    EXPECT_EQ(Query("SELECT * FROM attempts ORDER BY id"),
              (Rows{"north|7|hall-3|310001|310001|1796720000|1796720004|ok||12|2|" GEN,
                    "north|8|hall-3|310001|NULL|1796723600|1796723604|no answer|meter silent|12|2|" GEN}));
    EXPECT_EQ(Query("SELECT * FROM meters"), (Rows{"north|hall-3|310001|8|1796723604|no answer|1796720004|1|" GEN}));
    EXPECT_EQ(Query("SELECT * FROM meter_events"),
              (Rows{"north|3|hall-3|310001|1|reset|counters went back|1796724000|" GEN}));
    EXPECT_EQ(Query("SELECT gateway, sink, seq FROM q31_forward"), (Rows{"north|postgres|18"}));
    EXPECT_EQ(Query("SELECT version FROM q31_schema"), (Rows{"3"}));

    // A newer head and attempt win; the older ones shipped again after them
    // change nothing.
    std::vector<JournalBatch> newer;
    newer.push_back(EveryKind()[4]);
    newer.back().seq = 20;
    newer.back().log.head = {5, 1};
    newer.push_back(Attempt(21, "hall-3", 9, 310001u, 1796727200, "ok", 0));
    // Archive batches that overlap each other or what is stored keep the
    // values that came first.
    newer.push_back(Archive(22, "hall-3", 310001, 0, "e_hour", 1, 103, {1, 2}));
    newer.push_back(Archive(23, "hall-3", 310001, 0, "e_hour", 1, 104, {99, 3}));
    newer.back().archive.stamps = {{1796727600, false, 0.099, "GJ"}, {1796731200, true, 0.003, "GJ"}};
    newer.push_back(Archive(24, "hall-3", 310001, 0, "time_hour", 0, 100, {17, 4000003600LL}));
    sink->Ship(newer);
    sink->Ship(EveryKind());
    EXPECT_EQ(Query("SELECT series, record, value FROM archive_values ORDER BY series, record"),
              (Rows{"e_hour|100|5000", "e_hour|101|5012", "e_hour|102|-7", "e_hour|103|1", "e_hour|104|2",
                    "e_hour|105|3", "time_hour|100|4000000000", "time_hour|101|4000003600"}));
    EXPECT_EQ(Query("SELECT extract(epoch FROM closed_at), closed_at_estimated, quantity, unit FROM archive_values "
                    "WHERE record IN (104, 105) AND series = 'e_hour' ORDER BY record"),
              (Rows{"NULL|f|NULL|NULL", "1796731200.000000|t|0.003|GJ"}));
    EXPECT_EQ(Query("SELECT words, seq FROM log_heads"), (Rows{"{5,1}|20"}));
    EXPECT_EQ(Query("SELECT * FROM meters"), (Rows{"north|hall-3|310001|9|1796727204|ok|1796727204|0|" GEN}));

    // The position lives in the database: a new sink takes it up.
    sink.reset();
    EXPECT_EQ(Sink("north")->Connect(Origin(0)).position, 24);
    EXPECT_EQ(Sink("south")->Connect(Origin(35)).position, 0);
}

TEST_F(PostgresSinkTest, GatewaysStartingAtOnceKeepApart) {
    auto north = Sink("north");
    auto south = Sink("south");
    // Both make the schema at once: the second waits for the first.
    std::thread other([&] { north->Connect(Origin(0)); });
    south->Connect(Origin(0));
    other.join();
    north->Ship(EveryKind());
    south->Ship({Archive(4, "hall-3", 310001, 0, "e_hour", 1, 101, {6000, 6001}),
                 Attempt(5, "hall-3", 7, 310001u, 1796800000, "other meter", 3)});

    EXPECT_EQ(Query("SELECT gateway, record, value FROM archive_values WHERE series = 'e_hour' ORDER BY 1, 2"),
              (Rows{"north|100|5000", "north|101|5012", "north|102|-7", "south|101|6000", "south|102|6001"}));
    EXPECT_EQ(Query("SELECT gateway, id, outcome FROM attempts ORDER BY 1, 2"),
              (Rows{"north|7|ok", "north|8|no answer", "south|7|other meter"}));
    EXPECT_EQ(Query("SELECT gateway, failures FROM meters ORDER BY 1"), (Rows{"north|1", "south|3"}));
    EXPECT_EQ(Query("SELECT gateway, seq FROM q31_forward ORDER BY 1"), (Rows{"north|18", "south|5"}));
}

// The query under `-- pg: TITLE` in docs/forwarding.md, with psql's variables as
// parameters: :'gateway' $1, :'meter' $2, :module $3, :from $4, :to $5.
std::string ReadmeQuery(const std::string& title) {
    std::ifstream in(std::string(Q31_SOURCE_DIR) + "/docs/forwarding.md");
    std::string line;
    std::string sql;
    while (std::getline(in, line)) {
        if (sql.empty() && line.find("-- pg: " + title) == std::string::npos) continue;
        sql += line + "\n";
        if (line.find(';') != std::string::npos) break;
    }
    const std::pair<const char*, const char*> variables[] = {
        {":'gateway'", "$1"}, {":'meter'", "$2"}, {":module", "$3"}, {":from", "$4"}, {":to", "$5"}};
    for (const auto& [name, param] : variables) {
        for (std::size_t p = sql.find(name); p != std::string::npos; p = sql.find(name)) {
            sql.replace(p, std::string(name).size(), param);
        }
    }
    return sql;
}

TEST_F(PostgresSinkTest, ReadmeQueriesAnswer) {
    auto north = Sink("north");
    north->Connect(Origin(0));
    // The meter's present unit: serial 310001 (its last answer), epoch 1.
    // Its epoch 0, the meter it replaced and another gateway's meter of the
    // same name hold other values under the same record numbers.
    north->Ship({Archive(1, "hall-3", 300000, 0, "e_hour", 1, 100, {1, 2, 3, 4, 5}),
                 Archive(2, "hall-3", 310001, 0, "e_hour", 1, 100, {10, 20, 30, 40, 50}),
                 Archive(3, "hall-3", 310001, 1, "e_hour", 1, 100, {5000, 5012, 5030, 5031, 5050}),
                 Archive(4, "hall-3", 310001, 1, "time_hour", 0, 100, {700, 701, 702, 703, 704}),
                 Archive(5, "hall-3", 310001, 1, "e_hour", 2, 100, {9, 9}),
                 Attempt(6, "hall-3", 1, 300000u, 1796720000, "ok", 0),
                 Attempt(7, "hall-3", 2, 310001u, 1796723600, "port error", 1),
                 Attempt(8, "hall-3", 3, 310001u, 1796727200, "ok", 0),
                 Attempt(9, "hall-3", 4, std::nullopt, 1796730800, "no answer", 1)});
    auto south = Sink("south");
    south->Connect(Origin(0));
    // South's energy in GJ, its hours ending 2026-12-08 08:00..12:00 UTC.
    JournalBatch southEnergy = Archive(1, "hall-3", 310001, 1, "e_hour", 1, 100, {0, 100, 200, 300, 400});
    for (std::int64_t i = 0; i < 5; ++i)
        southEnergy.archive.stamps.push_back({1796716800 + 3600 * i, i < 3, 0.001 * 100 * i, "GJ"});
    south->Ship({southEnergy, Archive(2, "hall-3", 310001, 1, "time_hour", 0, 100, {700, 701, 702, 703, 704}),
                 Attempt(3, "hall-3", 4, 310001u, 1796730900, "other meter", 1)});

    EXPECT_EQ(Query(ReadmeQuery("The latest value of every series")),
              (Rows{"north|hall-3|300000|0|1|e_hour|104|5|NULL|NULL|NULL",
                    "north|hall-3|310001|0|1|e_hour|104|50|NULL|NULL|NULL",
                    "north|hall-3|310001|1|0|time_hour|104|704|NULL|NULL|NULL",
                    "north|hall-3|310001|1|1|e_hour|104|5050|NULL|NULL|NULL",
                    "north|hall-3|310001|1|2|e_hour|101|9|NULL|NULL|NULL",
                    "south|hall-3|310001|1|0|time_hour|104|704|NULL|NULL|NULL",
                    "south|hall-3|310001|1|1|e_hour|104|400|0.4|GJ|2026-12-08 12:00:00+00"}));
    EXPECT_EQ(Query(ReadmeQuery("Consumption per hour between two records"), {"north", "hall-3", "1", "101", "104"}),
              (Rows{"102|NULL|f|18|NULL", "103|NULL|f|1|NULL", "104|NULL|f|19|NULL"}));
    EXPECT_EQ(Query(ReadmeQuery("Consumption per hour between two records"), {"south", "hall-3", "1", "101", "104"}),
              (Rows{"102|2026-12-08 10:00:00+00|t|0.100000|GJ", "103|2026-12-08 11:00:00+00|f|0.100000|GJ",
                    "104|2026-12-08 12:00:00+00|f|0.100000|GJ"}));
    EXPECT_EQ(Query(ReadmeQuery("Which meters failed, and when")),
              (Rows{"south|hall-3|2026-12-08 11:55:00+00|other meter|meter silent|12|2",
                    "north|hall-3|2026-12-08 11:53:20+00|no answer|meter silent|12|2",
                    "north|hall-3|2026-12-08 09:53:20+00|port error|meter silent|12|2"}));
}

// Every query of the consumption dashboard, its variables' too, as Grafana
// sends it: the time filter and the variables filled in.
std::vector<std::string> DashboardQueries(const std::string& file) {
    std::ifstream in(std::string(Q31_SOURCE_DIR) + "/share/q31/grafana/dashboards/" + file);
    const nlohmann::json board = nlohmann::json::parse(in);
    std::vector<std::string> out;
    for (const auto& v : board["templating"]["list"])
        if (v["type"] == "query") out.push_back(v["query"]);
    for (const auto& p : board["panels"])
        for (const auto& t : p["targets"]) out.push_back(t["rawSql"]);
    const std::pair<std::string, std::string> fill[] = {
        {"$__timeFilter(closed_at)", "closed_at BETWEEN '2026-12-01T00:00:00Z' AND '2026-12-31T00:00:00Z'"},
        {"$gateway", "'north'"},
        {"$meter", "'hall-3', 'hall-4'"}};
    for (std::string& sql : out)
        for (const auto& [name, value] : fill)
            for (auto at = sql.find(name); at != std::string::npos; at = sql.find(name, at + value.size()))
                sql.replace(at, name.size(), value);
    return out;
}

TEST_F(PostgresSinkTest, EveryDashboardQueryFindsTheShippedRows) {
    auto north = Sink("north");
    north->Connect(Origin(0));
    // Five hours of energy in GJ and temperature in °C, three days of energy.
    JournalBatch hours = Archive(1, "hall-3", 310001, 0, "e_hour", 1, 100, {5000, 5012, 5030, 5031, 5050});
    JournalBatch temperatures = Archive(2, "hall-3", 310001, 0, "t_hour", 1, 100, {2150, 2175, 2200, 2210, 2190});
    for (std::int64_t i = 0; i < 5; ++i) {
        hours.archive.stamps.push_back({1796716800 + 3600 * i, i < 3, 5 + 0.01 * i, "GJ"});
        temperatures.archive.stamps.push_back({1796716800 + 3600 * i, i < 3, 21.5 + 0.25 * i, "°C"});
    }
    JournalBatch days = Archive(3, "hall-3", 310001, 0, "e_day", 1, 10, {4000, 4120, 4250});
    for (std::int64_t i = 0; i < 3; ++i) days.archive.stamps.push_back({1796515200 + 86400 * i, i < 2, 4.0 + i, "GJ"});
    north->Ship({hours, temperatures, days, Attempt(4, "hall-3", 1, 310001u, 1796720000, "ok", 0)});

    const std::vector<std::string> queries = DashboardQueries("q31-consumption.json");
    ASSERT_EQ(queries.size(), 6u);
    for (const std::string& sql : queries) EXPECT_FALSE(Query(sql).empty()) << sql;
    // Energy per hour: the four steps between five records, at their hours' ends.
    const Rows perHour = Query(queries[2]);
    ASSERT_EQ(perHour.size(), 4u);
    EXPECT_EQ(perHour.front().substr(0, 38), "2026-12-08 09:00:00+00|hall-3 1 (GJ)|0");
    EXPECT_EQ(Query(queries[4]), (Rows{"hall-3|1|GJ|0.040000|5|3"}));
}

TEST_F(PostgresSinkTest, ServerDyingMidShipmentLosesNothingAndDoublesNothing) {
    auto sink = Sink("north");
    sink->Connect(Origin(0));
    const std::vector<JournalBatch> first{Archive(1, "hall-3", 310001, 0, "e_hour", 1, 100, {5000, 5012})};
    const std::vector<JournalBatch> second{Archive(2, "hall-3", 310001, 0, "e_hour", 1, 102, {5030, 5031}),
                                           Attempt(3, "hall-3", 1, 310001u, 1796720000, "ok", 0)};
    sink->Ship(first);

    // Another session holds the position's table, so the shipment stops
    // there with its rows written but not committed; then the server dies.
    std::unique_ptr<PGconn, void (*)(PGconn*)> holder(PQconnectdb(server_->Url(db_).c_str()), PQfinish);
    PQclear(PQexec(holder.get(), "BEGIN; LOCK TABLE q31_forward IN ACCESS EXCLUSIVE MODE"));
    std::string error;
    std::thread ship([&] {
        try {
            sink->Ship(second);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Query("SELECT 1 FROM pg_stat_activity WHERE wait_event_type = 'Lock'").empty() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    server_->Stop();
    ship.join();
    EXPECT_NE(error, "");
    EXPECT_THROW(sink->Ship(second), std::runtime_error);
    server_->Start();

    EXPECT_EQ(sink->Connect(Origin(1)).position, 1);
    sink->Ship(second);
    sink->Ship(first);
    EXPECT_EQ(Query("SELECT record, value FROM archive_values ORDER BY record"),
              (Rows{"100|5000", "101|5012", "102|5030", "103|5031"}));
    EXPECT_EQ(Query("SELECT id FROM attempts"), (Rows{"1"}));
    EXPECT_EQ(Query("SELECT seq FROM q31_forward"), (Rows{"3"}));
}

TEST_F(PostgresSinkTest, ANewDatabaseOfAGatewayIsShippedWholeBesideTheOld) {
    auto old = Sink("north");
    EXPECT_EQ(old->Connect(Origin(0, "aaaa000000000001")).earlierGeneration, "");
    old->Ship({Archive(1, "hall-3", 310001, 0, "e_hour", 1, 100, {5000, 5012}),
               Attempt(2, "hall-3", 1, 310001u, 1796720000, "ok", 0),
               Attempt(3, "hall-3", 2, std::nullopt, 1796723600, "no answer", 1)});
    old.reset();
    // The gateway's file made anew: its journal and its attempts count from
    // 1 again, and its meter (reset meanwhile) is read under epoch 0 again.
    auto fresh = Sink("north");
    const SinkConnection c = fresh->Connect(Origin(0, "bbbb000000000002", 2));
    EXPECT_EQ(c.position, 0);
    EXPECT_EQ(c.earlierGeneration, "aaaa000000000001");
    EXPECT_EQ(c.earlierPosition, 3);
    fresh->Ship({Archive(1, "hall-3", 310001, 0, "e_hour", 1, 100, {7000, 7001}),
                 Attempt(2, "hall-3", 1, 310001u, 1796730000, "ok", 0)});
    EXPECT_EQ(Query("SELECT generation, record, value FROM archive_values ORDER BY 1, 2"),
              (Rows{"aaaa000000000001|100|5000", "aaaa000000000001|101|5012", "bbbb000000000002|100|7000",
                    "bbbb000000000002|101|7001"}));
    EXPECT_EQ(Query("SELECT generation, id, outcome FROM attempts ORDER BY 1, 2"),
              (Rows{"aaaa000000000001|1|ok", "aaaa000000000001|2|no answer", "bbbb000000000002|1|ok"}));
    EXPECT_EQ(Query("SELECT generation, last_attempt_id, last_outcome, failures FROM meters"),
              (Rows{"bbbb000000000002|1|ok|0"}));
    EXPECT_EQ(Query("SELECT generation, seq FROM q31_forward ORDER BY 1"),
              (Rows{"aaaa000000000001|3", "bbbb000000000002|2"}));
    // Told once: the new database's next connection finds its own position.
    const SinkConnection again = Sink("north")->Connect(Origin(2, "bbbb000000000002", 2));
    EXPECT_EQ(again.position, 2);
    EXPECT_EQ(again.earlierGeneration, "");
}

TEST_F(PostgresSinkTest, APositionFromBeforeGenerationsGoesToTheDatabaseThatShippedIt) {
    Sink("north")->Connect(Origin(0, "cccc000000000003"));
    // As the migration leaves the positions kept before generations were.
    server_->Exec(db_,
                  "INSERT INTO q31_forward(gateway, sink, seq) VALUES('south', 'postgres', 40), "
                  "('west', 'postgres', 40)");
    // South's database shipped them: it keeps position 40 itself, and its
    // journal reaches that far.
    const SinkConnection south = Sink("south")->Connect(Origin(40, "dddd000000000004", 45));
    EXPECT_EQ(south.position, 40);
    EXPECT_EQ(south.earlierGeneration, "");
    EXPECT_EQ(south.note,
              "the position kept before generations were (journal entry 40) is this database's, generation "
              "dddd000000000004");
    // West's database is new: it has shipped nothing, so all of it goes.
    const SinkConnection west = Sink("west")->Connect(Origin(0, "eeee000000000005", 12));
    EXPECT_EQ(west.position, 0);
    EXPECT_EQ(west.earlierGeneration, "(unnamed)");
    EXPECT_EQ(west.earlierPosition, 40);
    EXPECT_EQ(Query("SELECT gateway, generation, seq FROM q31_forward ORDER BY 1, 2"),
              (Rows{"north|cccc000000000003|0", "south|dddd000000000004|40", "west||40", "west|eeee000000000005|0"}));
}

TEST_F(PostgresSinkTest, ARowTheServerRefusesIsSetAsideAndTheRestGoesIn) {
    auto sink = Sink("north");
    sink->Connect(Origin(0));
    JournalBatch snapshot = EveryKind()[2];
    snapshot.seq = 2;
    snapshot.snapshot.json = R"({"flow": "\u0000"})";  // jsonb takes no NUL
    const std::vector<Rejection> rejected =
        sink->Ship({Archive(1, "hall-3", 310001, 0, "e_hour", 1, 100, {5000}), snapshot,
                    Attempt(3, "hall-3", 7, 310001u, 1796720000, "ok", 0)});
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].seq, 2);
    EXPECT_EQ(rejected[0].why,
              "postgres: refused snapshot of meter hall-3: unsupported Unicode escape sequence [22P05]");
    EXPECT_EQ(Query("SELECT record, value FROM archive_values"), (Rows{"100|5000"}));
    EXPECT_EQ(Query("SELECT id FROM attempts"), (Rows{"7"}));
    EXPECT_EQ(Query("SELECT count(*) FROM snapshots"), (Rows{"0"}));
    EXPECT_EQ(Query("SELECT gateway, generation, seq, kind, meter, error FROM q31_rejected"),
              (Rows{"north|" GEN "|2|snapshot|hall-3|unsupported Unicode escape sequence [22P05]"}));
    EXPECT_EQ(Query("SELECT seq FROM q31_forward"), (Rows{"3"}));
}

TEST_F(PostgresSinkTest, AWriteTheServerRefusesIsTriedAgainWithBackOffAndToldOnce) {
    server_->Exec("postgres", "CREATE ROLE writer LOGIN");
    server_->CreateDatabase(db_ + "w", "writer");
    forward::PostgresSinkSettings settings;
    settings.url = server_->Url(db_ + "w", "writer");
    // The writer made the tables, and then may no longer add archive values.
    PostgresSink(settings, "north").Connect(Origin(0));
    server_->Exec(db_ + "w", "REVOKE INSERT ON archive_values FROM writer");

    const std::string journal = test::MakeJournal();
    ASSERT_FALSE(journal.empty());
    ForwarderOptions options;
    options.db = journal;
    options.retryBaseMs = 100;
    options.retryMaxMs = 800;
    std::mutex toldMutex;
    std::vector<std::string> told;
    options.log = [&](const std::string& text, bool failure) {
        std::lock_guard<std::mutex> lock(toldMutex);
        told.push_back((failure ? "warning: " : "") + text);
    };
    Forwarder forwarder(std::make_unique<PostgresSink>(settings, "north"), options);
    const auto start = std::chrono::steady_clock::now();
    forwarder.Start();
    auto waitUntil = [](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    };
    // Six refused shipments take 0.1 + 0.2 + 0.4 + 0.8 + 0.8 s of pauses at
    // least (one a second would be wrong too), and are told once.
    ASSERT_TRUE(waitUntil([&] { return forwarder.Status().failures >= 6; }));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(took.count(), 2300);
    {
        std::lock_guard<std::mutex> lock(toldMutex);
        std::size_t warnings = 0;
        for (const std::string& t : told)
            warnings += t.rfind("warning: ", 0) == 0 && t.find("permission denied") != std::string::npos;
        EXPECT_EQ(warnings, 1u) << ::testing::PrintToString(told);
        ASSERT_FALSE(told.empty());
        EXPECT_NE(told.back().find("permission denied for table archive_values"), std::string::npos) << told.back();
        std::fprintf(stderr, "refused writes: %lld failures in %lld ms, %zu warning(s)\n",
                     static_cast<long long>(forwarder.Status().failures), static_cast<long long>(took.count()),
                     warnings);
    }
    server_->Exec(db_ + "w", "GRANT INSERT ON archive_values TO writer");
    const std::int64_t newest = test::SqliteCount(journal, "SELECT max(seq) FROM journal");
    EXPECT_TRUE(forwarder.WaitFor(newest, 30000));
    forwarder.Stop();
    EXPECT_EQ(server_->Rows(db_ + "w", "SELECT count(*) FROM archive_values"),
              Rows{std::to_string(test::SqliteCount(journal, "SELECT count(*) FROM archive_values"))});
    std::lock_guard<std::mutex> lock(toldMutex);
    EXPECT_NE(std::find_if(told.begin(), told.end(),
                           [](const std::string& t) { return t.find("postgres: shipping again after ") == 0; }),
              told.end());
}

TEST_F(PostgresSinkTest, PasswordsStayOutOfMessages) {
    server_->Exec("postgres", "CREATE ROLE reader LOGIN PASSWORD 'Tulip-7731' IN ROLE password_login");
    server_->CreateDatabase(db_ + "pw", "reader");
    const std::string good = server_->Dir() + "/good.pw";
    const std::string wrong = server_->Dir() + "/wrong.pw";
    std::ofstream(good) << "Tulip-7731\n";
    std::ofstream(wrong) << "Wrong-4242\n";
    forward::PostgresSinkSettings settings;
    settings.url = server_->Url(db_ + "pw", "reader");
    settings.passwordFile = good;
    EXPECT_EQ(PostgresSink(settings, "north").Connect(Origin(0)).position, 0);

    const auto failure = [](forward::PostgresSinkSettings s) -> std::string {
        try {
            PostgresSink(s, "north").Connect(Origin(0));
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "connected";
    };
    settings.passwordFile = wrong;
    std::string message = failure(settings);
    EXPECT_NE(message.find("password authentication failed for user \"reader\""), std::string::npos) << message;
    EXPECT_EQ(message.find("Wrong-4242"), std::string::npos) << message;

    settings.passwordFile.clear();
    settings.url = "postgresql://reader:Url-9911@127.0.0.1:" + std::to_string(server_->Port()) + "/" + db_ + "pw";
    message = failure(settings);
    EXPECT_NE(message.find("postgresql://reader:***@127.0.0.1:"), std::string::npos) << message;
    EXPECT_EQ(message.find("Url-9911"), std::string::npos) << message;
    settings.url = server_->Url(db_ + "pw", "reader") + "?password=Url-9911";
    EXPECT_EQ(failure(settings).find("Url-9911"), std::string::npos);

    // The keyword form, spaces and quotes and all.
    const std::string port = std::to_string(server_->Port());
    settings.url = "host=127.0.0.1 port=" + port + " dbname=" + db_ + "pw user=reader password = 'KvSp ace-Secret'";
    message = failure(settings);
    EXPECT_EQ(message.find("KvSp"), std::string::npos) << message;
    EXPECT_EQ(message.find("ace-Secret"), std::string::npos) << message;
    EXPECT_NE(message.find("password = '***'"), std::string::npos) << message;
    settings.url = "host=127.0.0.1 port=" + port + " user=reader dbname=" + db_ + R"(pw password='it\'s-Q9')";
    message = failure(settings);
    EXPECT_EQ(message.find("s-Q9"), std::string::npos) << message;

    settings.passwordFile = server_->Dir() + "/missing.pw";
    EXPECT_EQ(failure(settings),
              "postgres: cannot read the password file " + settings.passwordFile + ": No such file or directory");
}

}  // namespace
}  // namespace q31::tool::forward
