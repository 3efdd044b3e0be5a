// The command line: every option in both spellings, and every way of getting it wrong.
#include "app/cli/CliOptions.h"
#include "app/cli/CliOutcome.h"

#include <gtest/gtest.h>

namespace
{

TCliParse Parse(std::initializer_list<const char*> Args)
{
    std::vector<std::string> V;
    for (const char* A : Args)
        V.emplace_back(A);
    return ParseCliArguments(V);
}

} // namespace

TEST(CliOptions, FullUpdateCommandLine)
{
    const TCliParse P = Parse({"--device", "egps", "--port", "5", "--image", "fw.bin", "--timeout", "2.5",
                               "--log", "frames.log", "--json", "--record", "line.rec", "--station=bench 3"});
    ASSERT_TRUE(P.Ok()) << P.Error;
    const TCliOptions& O = P.Options;
    EXPECT_EQ(O.Device, TCliDevice::ExternalGPS);
    EXPECT_EQ(O.PortNumber, 5);
    EXPECT_TRUE(O.PortPath.empty());
    EXPECT_EQ(O.ImageFile, "fw.bin");
    EXPECT_DOUBLE_EQ(O.TimeoutSeconds, 2.5);
    EXPECT_EQ(O.LogFile, "frames.log");
    EXPECT_EQ(O.Record, "line.rec");
    EXPECT_EQ(O.RecordTo.Kind, TRecordKind::JsonLines);
    EXPECT_EQ(O.Station, "bench 3");
    EXPECT_TRUE(O.Json);
    EXPECT_FALSE(O.Manual);
    EXPECT_FALSE(O.Recovery);
}

TEST(CliOptions, ValuesAfterEqualsSign)
{
    const TCliParse P = Parse({"--device=VELTRAC", "--port=/dev/ttyUSB0", "--timeout=30", "--manual"});
    ASSERT_TRUE(P.Ok()) << P.Error;
    EXPECT_EQ(P.Options.Device, TCliDevice::Veltrac);
    EXPECT_EQ(P.Options.PortPath, "/dev/ttyUSB0");
    EXPECT_EQ(P.Options.PortNumber, 0);
    EXPECT_DOUBLE_EQ(P.Options.TimeoutSeconds, 30);
    EXPECT_TRUE(P.Options.Manual);
}

TEST(CliOptions, PortForms)
{
    EXPECT_EQ(Parse({"--port", "COM12"}).Options.PortNumber, 12);
    EXPECT_EQ(Parse({"--port", "com3"}).Options.PortNumber, 3);
    EXPECT_EQ(Parse({"--port", "65535"}).Options.PortNumber, 65535);
    EXPECT_EQ(Parse({"--port", "./ttyX"}).Options.PortPath, "./ttyX");
    for (const char* Bad : {"0", "65536", "999999999999", "COM0", "ttyUSB0", "COM", "-5", "COMx"}) {
        const TCliParse P = Parse({"--port", Bad});
        EXPECT_FALSE(P.Ok()) << Bad;
        EXPECT_NE(P.Error.find("--port"), std::string::npos) << P.Error;
    }
}

TEST(CliOptions, SeveralPortsEachOnce)
{
    const TCliParse P = Parse({"--port", "5", "--port=/dev/ttyUSB3", "--port", "COM5", "--port", "6"});
    ASSERT_TRUE(P.Ok()) << P.Error;
    const std::vector<TCliPort> Ports{{5, {}}, {0, "/dev/ttyUSB3"}, {6, {}}};
    EXPECT_EQ(P.Options.Ports, Ports);
    EXPECT_EQ(P.Options.PortNumber, 5) << "the first port is the run's port";
    std::vector<std::string> Many;
    for (int I = 1; I <= MaxPorts + 1; ++I)
        Many.insert(Many.end(), {"--port", std::to_string(I)});
    EXPECT_NE(ParseCliArguments(Many).Error.find("at most 64 ports"), std::string::npos);
}

TEST(CliOptions, WindowSwitchIsTakenAsManual)
{
    const TCliParse P = Parse({"/manual", "--port", "1"});
    ASSERT_TRUE(P.Ok()) << P.Error;
    EXPECT_TRUE(P.Options.Manual);
    EXPECT_FALSE(Parse({"/MANUAL", "--manual", "--port", "1"}).Ok());
}

TEST(CliOptions, TimeoutsAreFiniteNumbersOfSeconds)
{
    for (const char* Name : {"--timeout", "--confirm-timeout"})
        for (const char* Bad : {"-1", "abc", "5s", "inf", "nan", "0x10", "1e7", ""})
            EXPECT_FALSE(Parse({"--port", "1", Name, Bad}).Ok()) << Name << " " << Bad;
    // A run is bounded unless the script says otherwise: 0 is "no limit".
    EXPECT_EQ(Parse({"--port", "1"}).Options.TimeoutSeconds, 1800);
    EXPECT_EQ(Parse({"--port", "1", "--timeout", "0"}).Options.TimeoutSeconds, 0);
    EXPECT_EQ(Parse({"--port", "1", "--timeout", "1e3"}).Options.TimeoutSeconds, 1000);
    EXPECT_EQ(Parse({"--port", "1", "--timeout", "0.1"}).Options.TimeoutSeconds, 0.1);
    // The confirmation time cannot be switched off.
    EXPECT_EQ(Parse({"--port", "1"}).Options.ConfirmTimeoutSeconds, 120);
    EXPECT_FALSE(Parse({"--port", "1", "--confirm-timeout", "0"}).Ok());
    EXPECT_EQ(Parse({"--port", "1", "--confirm-timeout=10"}).Options.ConfirmTimeoutSeconds, 10);
    EXPECT_FALSE(Parse({"--list-ports", "--confirm-timeout", "10"}).Ok());
}

TEST(CliOptions, MistakesAreNamed)
{
    struct Case {
        std::vector<std::string> Args;
        std::string Expect;
    };
    const std::vector<Case> Cases = {
        {{"--port", "1", "--bogus"}, "unknown option --bogus"},
        {{"--port", "1", "stray"}, "unexpected argument 'stray'"},
        {{"--port"}, "--port needs a value"},
        {{"--port", "--json"}, "--port needs a value"},
        {{"--port="}, "--port needs a value"},
        {{"--port", "1", "--json", "--json"}, "--json is given twice"},
        {{"--port", "1", "--device", "garmin"}, "not a device type"},
        {{"--port", "1", "--json=yes"}, "--json takes no value"},
        {{"--device", "egps"}, "no port given"},
        {{"--port", "1", "--recovery", "--image", "x.bin"}, "two different updates"},
        {{"--port", "1", "--recovery", "--manual"}, "--manual switches off"},
        {{"--list-ports", "--port", "1"}, "--list-ports does not take --port"},
        {{"--list-firmware", "--image", "x"}, "--list-firmware does not take --image"},
        {{"--list-ports", "--record", "x.rec"}, "--list-ports does not take --record"},
        {{"--port", "1", "--station", "a\nb"}, "--station: the text must be one line"},
        {{"--port", "1", "--record"}, "--record needs a value"},
        {{"--port", "auto", "--port", "5"}, "no other --port beside them"},
        {{"--port", "all", "--port", "auto"}, "given once"},
        {{"--port", "1", "--probe"}, "--probe goes with --list-ports"},
        {{"--list-ports", "--device", "egps"}, "--list-ports does not take --device"},
        {{"--watch", "--port", "auto"}, "--port auto takes one"},
        {{"--list-ports", "--watch"}, "--list-ports does not take --watch"},
        {{"--records", "r.db", "--port", "1"}, "--records reads the records; it does not take --port"},
        {{"--records", "r.db", "--watch"}, "it does not take --watch"},
        {{"--port", "1", "--since", "2026-01-01"}, "--since goes with --records"},
        {{"--records", "r.db", "--since", "yesterday"}, "--since: 'yesterday' is not a date"},
        {{"--port", "1", "--spool", "s.sqlite"}, "--spool goes with --record"},
        {{"--port", "1", "--record", "postgresql://u:secret@host:notaport/db"}, "--record: "},
    };
    for (const Case& C : Cases) {
        const TCliParse P = ParseCliArguments(C.Args);
        EXPECT_FALSE(P.Ok()) << C.Expect;
        EXPECT_NE(P.Error.find(C.Expect), std::string::npos) << "got: " << P.Error;
    }
}

TEST(CliOptions, RecordDestinationsAndTheirReport)
{
    const TCliParse Pg = ParseCliArguments(
        {"--port", "1", "--record", "postgresql://line@db.local/records", "--spool", "/var/spool/v.sqlite"});
    ASSERT_TRUE(Pg.Ok()) << Pg.Error;
    EXPECT_EQ(Pg.Options.RecordTo.Kind, TRecordKind::Postgres);
    EXPECT_EQ(Pg.Options.Spool, "/var/spool/v.sqlite");
    const TCliParse Report =
        ParseCliArguments({"--records", "sqlite:line.db", "--since", "2026-12-01", "--station", "line 2", "--json"});
    ASSERT_TRUE(Report.Ok()) << Report.Error;
    EXPECT_EQ(Report.Options.RecordTo.Kind, TRecordKind::Sqlite);
    EXPECT_EQ(Report.Options.Since, QDate(2026, 12, 1));
    EXPECT_EQ(Report.Options.Station, "line 2");
    // A password never reaches a message, even of a malformed destination.
    const TCliParse Bad = ParseCliArguments({"--port", "1", "--record", "postgresql://u:secret@host:notaport/db"});
    EXPECT_EQ(Bad.Error.find("secret"), std::string::npos) << Bad.Error;
}

TEST(CliOptions, ListsNeedNoPort)
{
    const TCliParse P = Parse({"--list-ports", "--list-firmware", "--json"});
    ASSERT_TRUE(P.Ok()) << P.Error;
    EXPECT_TRUE(P.Options.ListPorts);
    EXPECT_TRUE(P.Options.ListFirmware);
    EXPECT_TRUE(P.Options.ListOnly());
    // Probing asks for both device types unless told one.
    EXPECT_EQ(Parse({"--list-ports", "--probe"}).Options.Device, TCliDevice::Auto);
    EXPECT_EQ(Parse({"--list-ports", "--probe", "--device", "egps"}).Options.Device, TCliDevice::ExternalGPS);
}

TEST(CliOptions, PortsAndDeviceTypesFoundByProbing)
{
    const TCliParse Auto = Parse({"--port", "AUTO", "--device", "auto"});
    ASSERT_TRUE(Auto.Ok()) << Auto.Error;
    EXPECT_EQ(Auto.Options.PortSearch, TCliPortSearch::One);
    EXPECT_TRUE(Auto.Options.Ports.empty());
    EXPECT_TRUE(Auto.Options.Searching());
    EXPECT_EQ(Parse({"--port=all"}).Options.PortSearch, TCliPortSearch::All);
    // Named ports whose device types are found.
    const TCliParse Named = Parse({"--port", "5", "--port", "6", "--device", "auto"});
    ASSERT_TRUE(Named.Ok()) << Named.Error;
    EXPECT_TRUE(Named.Options.Searching());
    EXPECT_FALSE(Parse({"--port", "5"}).Options.Searching());

    // A station needs no port and probes each port itself, for either type unless told.
    const TCliParse Station = Parse({"--watch"});
    ASSERT_TRUE(Station.Ok()) << Station.Error;
    EXPECT_EQ(Station.Options.Device, TCliDevice::Auto);
    EXPECT_FALSE(Station.Options.Searching());
    EXPECT_EQ(Parse({"--watch", "--port", "all"}).Options.PortSearch, TCliPortSearch::None);
    const TCliParse Named2 = Parse({"--watch", "--port", "5", "--device", "egps"});
    EXPECT_EQ(Named2.Options.Ports.size(), 1u);
    EXPECT_EQ(Named2.Options.Device, TCliDevice::ExternalGPS);
}

TEST(CliOptions, HelpAndVersionWinOverMistakes)
{
    EXPECT_TRUE(Parse({"--bogus", "--help"}).Options.Help);
    EXPECT_TRUE(Parse({"--bogus", "--help"}).Ok());
    EXPECT_TRUE(Parse({"-V", "--port"}).Options.Version);
}

TEST(CliOptions, HelpListsEveryExitCodeOnce)
{
    const std::string H = CliHelp();
    for (const TExitCode& I : ExitCodes()) {
        const std::string Line = "  " + std::to_string(I.Code) + " ";
        const auto At = H.find(Line);
        EXPECT_NE(At, std::string::npos) << I.Name;
        EXPECT_EQ(H.find(Line, At + 1), std::string::npos) << I.Name;
    }
    for (const char* Option :
         {"--device", "--port N", "--port PATH", "--manual", "--image", "--recovery", "--timeout",
          "--confirm-timeout", "--list-ports", "--list-firmware", "--log", "--json", "--watch"})
        EXPECT_NE(H.find(Option), std::string::npos) << Option;
}

TEST(CliOptions, EveryOutcomeHasItsOwnExitCode)
{
    std::set<int> Codes;
    std::set<std::string> Names;
    for (const TExitCode& I : ExitCodes()) {
        EXPECT_TRUE(Codes.insert(I.Code).second) << I.Name;
        EXPECT_TRUE(Names.insert(I.Name).second) << I.Name;
    }
    for (TOutcomeKind K :
         {TOutcomeKind::Updated, TOutcomeKind::UpToDate, TOutcomeKind::NotSupported,
          TOutcomeKind::ManualFinished, TOutcomeKind::NotConfirmed, TOutcomeKind::Failed,
          TOutcomeKind::PortError, TOutcomeKind::BadImage, TOutcomeKind::TimedOut, TOutcomeKind::Interrupted})
        EXPECT_EQ(Names.count(OutcomeName(K)), 1u) << OutcomeName(K);
    EXPECT_EQ(Codes.count(UsageExitCode), 1u);
    EXPECT_EQ(ExitCodeOf(TOutcomeKind::Updated), 0);
    EXPECT_EQ(ExitCodeOf(TOutcomeKind::NotConfirmed), 9);
    EXPECT_EQ(ExitCodeOf(TOutcomeKind::Interrupted), 130);
}
