// The command language on its own: what each line means or which error it makes, the
// numbers it takes, the answers it gives, the error queue and the cutting into lines.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "remote/protocol.h"

namespace {

using remote::Header;

// The header and query fields are only compared when error is 0. Error cases leave them at their
// defaults.
struct LineCase {
    const char* line;
    int error;
    Header header = Header::Idn;
    bool query = false;
};

// Headers accept long and short forms in any case, an optional leading colon, optional trailing
// nodes such as ERR:NEXT, and blanks or tabs around the line. The error kinds are kept apart. An
// unknown keyword is an undefined header. A known header in the wrong query or set form is a
// command error. Bad punctuation or bytes are a syntax error. Extra, missing or wrongly typed
// parameters each have their own code.
TEST(CommandLanguage, LongAndShortFormsInAnyCaseWithTheirOptionalParts) {
    const std::vector<LineCase> cases = {
        {"*IDN?", 0, Header::Idn, true},
        {"*idn?", 0, Header::Idn, true},
        {"*OPC?", 0, Header::Opc, true},
        {"*CLS", 0, Header::Cls},
        {"SYST:ERR?", 0, Header::SystemError, true},
        {"system:error:next?", 0, Header::SystemError, true},
        {":SYSTem:ERRor?", 0, Header::SystemError, true},
        {"SYST:REM?", 0, Header::SystemRemote, true},
        {"SYSTEM:STATE?", 0, Header::SystemState, true},
        {"syst:int?", 0, Header::SystemInterlock, true},
        {"SYSTem:INTerlock?", 0, Header::SystemInterlock, true},
        {"SYST:LIM?", 0, Header::SystemLimits, true},
        {"SYSTem:TUBE?", 0, Header::SystemTube, true},
        {"syst:tube?", 0, Header::SystemTube, true},
        {"CONN", 0, Header::Connect},
        {"connect", 0, Header::Connect},
        {"MEAS:VOLT?", 0, Header::MeasureVoltage, true},
        {"MEASURE:CURRENT?", 0, Header::MeasureCurrent, true},
        {"meas:pow?", 0, Header::MeasurePower, true},
        {"MEAS:TEMPERATURE?", 0, Header::MeasureTemperature, true},
        {"MEAS:ALL?", 0, Header::MeasureAll, true},
        {"READ?", 0, Header::Read, true},
        {"SOUR:VOLT 30", 0, Header::SourceVoltage},
        {"SOURCE:CURRENT 100", 0, Header::SourceCurrent},
        {"SOUR:VOLT?", 0, Header::SourceVoltage, true},
        {"APPL 30,100", 0, Header::Apply},
        {"APPLY 30 , 100", 0, Header::Apply},
        {"OUTP ON", 0, Header::Output},
        {"OUTPUT:STATE off", 0, Header::Output},
        {"OUTP:STAT?", 0, Header::Output, true},
        {"ABOR", 0, Header::Abort},
        {"  abort\t", 0, Header::Abort},
        // The conditioning run's stop is the stop.
        {"COND:STOP", 0, Header::Abort},
        {"condition:stop", 0, Header::Abort},
        {"SYST:ACT?", 0, Header::SystemActivity, true},
        {"SYSTem:ACTivity?", 0, Header::SystemActivity, true},
        {"COND:PROF:CAT?", 0, Header::ConditionCatalog, true},
        {"CONDition:PROFile:CATalog?", 0, Header::ConditionCatalog, true},
        {"cond:prof:rec?", 0, Header::ConditionRecommended, true},
        {"CONDITION:PROFILE:RECOMMENDED?", 0, Header::ConditionRecommended, true},
        {"COND", 0, Header::ConditionStart},
        {"COND:STAR", 0, Header::ConditionStart},
        {"CONDition:STARt \"Quick\"", 0, Header::ConditionStart},
        {"COND:STAT?", 0, Header::ConditionState, true},
        {"condition:state?", 0, Header::ConditionState, true},
        {"MEAS:INST?", 0, Header::MeasureInstantaneous, true},
        {"MEASure:INSTantaneous?", 0, Header::MeasureInstantaneous, true},
        {"meas:time?", 0, Header::MeasureTime, true},
        {"COND?", remote::kCommandError},
        {"COND:STAT", remote::kCommandError},
        {"COND:STOP?", remote::kCommandError},
        {"SYST:ACT", remote::kCommandError},
        {"MEAS:INST", remote::kCommandError},
        {"COND:PROF?", remote::kUndefinedHeader},
        {"COND:STA?", remote::kUndefinedHeader},
        {"MEAS:INSTANT?", remote::kUndefinedHeader},
        {"COND Quick", remote::kDataTypeError},
        {"COND \"Quick", remote::kSyntaxError},
        {"COND \"Quick\",\"Full\"", remote::kParameterNotAllowed},
        {"COND:STOP now", remote::kParameterNotAllowed},
        {"COND:STAT? 1", remote::kParameterNotAllowed},
        // Something between the short and the long form is no keyword.
        {"SYSTE:STAT?", remote::kUndefinedHeader},
        {"SYS:STAT?", remote::kUndefinedHeader},
        {"FOO", remote::kUndefinedHeader},
        {"SYST:FOO?", remote::kUndefinedHeader},
        {"OUTP1 ON", remote::kUndefinedHeader},
        {"*RST", remote::kUndefinedHeader},
        {"SYST:ERR:NEXT:NEXT?", remote::kUndefinedHeader},
        // A header that exists, in the form it does not have.
        {"MEAS:VOLT", remote::kCommandError},
        {"ABOR?", remote::kCommandError},
        {"*CLS?", remote::kCommandError},
        {"*IDN", remote::kCommandError},
        {"APPL? 30,100", remote::kCommandError},
        {"SOUR::VOLT 5", remote::kSyntaxError},
        {"SYST:", remote::kSyntaxError},
        {":", remote::kSyntaxError},
        {"?", remote::kSyntaxError},
        {"*", remote::kSyntaxError},
        {"SOUR:VOLT,5", remote::kSyntaxError},
        {"*IDN?;*OPC?", remote::kSyntaxError},
        {"APPL 30,", remote::kSyntaxError},
        {"APPL ,100", remote::kSyntaxError},
        {"*ID\x01N?", remote::kSyntaxError},
        {"SOUR:VOLT \xC3\xA9", remote::kSyntaxError},
        {"*IDN? 5", remote::kParameterNotAllowed},
        {"SOUR:VOLT 30,5", remote::kParameterNotAllowed},
        {"SOUR:VOLT? 30", remote::kParameterNotAllowed},
        {"CONN now", remote::kParameterNotAllowed},
        {"APPL 1,2,3", remote::kParameterNotAllowed},
        {"SOUR:VOLT", remote::kMissingParameter},
        {"APPL 30", remote::kMissingParameter},
        {"OUTP", remote::kMissingParameter},
        {"OUTP 2", remote::kDataTypeError},
        {"OUTP maybe", remote::kDataTypeError},
        {"SOUR:VOLT abc", remote::kDataTypeError},
    };
    // SCOPED_TRACE names the failing line in the test output, since one loop checks every case.
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.line);
        const remote::Parsed p = remote::ParseLine(c.line);
        EXPECT_EQ(p.error, c.error);
        // Every case holds some text, so none may be reported as an empty line.
        EXPECT_FALSE(p.empty);
        if (c.error == 0) {
            EXPECT_EQ(p.command.header, c.header);
            EXPECT_EQ(p.command.query, c.query);
        }
    }
    // A NUL inside the line is no character of the language.
    EXPECT_EQ(remote::ParseLine(std::string_view("*IDN\0?", 6)).error, remote::kSyntaxError);
    // An empty line, or one holding only blanks and tabs, is flagged as empty rather than given an
    // error code.
    EXPECT_TRUE(remote::ParseLine("").empty);
    EXPECT_TRUE(remote::ParseLine(" \t ").empty);
}

// Setpoint parameters are kept as the text sent, with the blanks around the comma removed, so
// "+30.5" and ".5" stay as written. A single-setpoint command fills only its own field.
TEST(CommandLanguage, ParametersArriveAsSentAndOnlyPlainDecimalsAreNumbers) {
    remote::Parsed p = remote::ParseLine("APPL +30.5 ,  .5");
    ASSERT_EQ(p.error, 0);
    EXPECT_EQ(p.command.kv, "+30.5");
    EXPECT_EQ(p.command.ua, ".5");
    p = remote::ParseLine("SOUR:CURR 100");
    EXPECT_EQ(p.command.ua, "100");
    EXPECT_TRUE(p.command.kv.empty());
    // OUTP takes ON/OFF in any case, or 1 and 0.
    EXPECT_TRUE(remote::ParseLine("OUTP on").command.on);
    EXPECT_TRUE(remote::ParseLine("OUTP 1").command.on);
    EXPECT_FALSE(remote::ParseLine("OUTP 0").command.on);

    // The value is only compared when the text is accepted as a plain decimal.
    struct NumberCase {
        const char* text;
        bool plain;
        double value;
    };
    // A plain decimal is an optional sign followed by digits, with an optional point that needs a
    // digit on at least one side. Exponents, hex, nan/inf, a comma, two signs, a lone sign or
    // point, an empty string and a leading blank are all refused.
    for (const NumberCase& c : std::vector<NumberCase>{{"30", true, 30},
                                                       {"-0", true, 0},
                                                       {"+7.25", true, 7.25},
                                                       {"5.", true, 5},
                                                       {".5", true, 0.5},
                                                       {"000012", true, 12},
                                                       {"nan", false, 0},
                                                       {"inf", false, 0},
                                                       {"-infinity", false, 0},
                                                       {"1e999", false, 0},
                                                       {"1e3", false, 0},
                                                       {"0x1E", false, 0},
                                                       {"30,5", false, 0},
                                                       {"30.5.1", false, 0},
                                                       {"--5", false, 0},
                                                       {"+", false, 0},
                                                       {".", false, 0},
                                                       {"", false, 0},
                                                       {" 5", false, 0}}) {
        SCOPED_TRACE(c.text);
        const std::optional<double> n = remote::PlainDecimal(c.text);
        ASSERT_EQ(n.has_value(), c.plain);
        if (c.plain) {
            EXPECT_EQ(*n, c.value);
        }
    }
    // The most digits a line can carry is still a finite number.
    EXPECT_TRUE(remote::PlainDecimal(std::string(250, '9')).has_value());
}

// Seconds become microseconds, for example 2.5 gives 2,500,000. The accepted range is 0.1 to 86400
// inclusive. A number outside the range is -222, while an exponent form is a data type error,
// because it is not a plain decimal.
TEST(CommandLanguage, OutputTimerTakesTheExposuresSecondsWithinItsBounds) {
    struct TimerCase {
        const char* line;
        int error;
        uint64_t us = 0;
        bool query = false;
    };
    // Query cases expect timerUs to stay 0, since only the set form carries a time.
    const TimerCase cases[] = {
        {"OUTPut:TIMer 10", 0, 10'000'000},
        {"outp:tim 0.1", 0, 100'000},
        {":OUTPUT:TIMER 86400", 0, 86'400'000'000},
        {"OUTP:TIM +2.5", 0, 2'500'000},
        {"OUTP:TIM?", 0, 0, true},
        {"output:timer?", 0, 0, true},
        {"OUTP:TIM 0.0999", remote::kDataOutOfRange},
        {"OUTP:TIM 0", remote::kDataOutOfRange},
        {"OUTP:TIM -5", remote::kDataOutOfRange},
        {"OUTP:TIM 86400.001", remote::kDataOutOfRange},
        {"OUTP:TIM 1e3", remote::kDataTypeError},
        {"OUTP:TIM 0,5", remote::kParameterNotAllowed},
        {"OUTP:TIM ON", remote::kDataTypeError},
        {"OUTP:TIM", remote::kMissingParameter},
        {"OUTP:TIM? 5", remote::kParameterNotAllowed},
        {"OUTP:TIME 5", remote::kUndefinedHeader},
        {"OUTP:STAT:TIM 5", remote::kUndefinedHeader},
    };
    for (const TimerCase& c : cases) {
        const remote::Parsed p = remote::ParseLine(c.line);
        EXPECT_EQ(p.error, c.error) << c.line;
        // Error cases carry no header or time to check.
        if (c.error != 0)
            continue;
        EXPECT_EQ(p.command.header, Header::OutputTimer) << c.line;
        EXPECT_EQ(p.command.query, c.query) << c.line;
        EXPECT_EQ(p.command.timerUs, c.us) << c.line;
        // Arming acts on the tube, so it needs the operator's permission; asking does not.
        EXPECT_EQ(remote::Acts(p.command), !c.query) << c.line;
    }
    // An error answer is the code, a comma and the quoted message.
    EXPECT_EQ(remote::ErrorAnswer(remote::kDataOutOfRange), "-222,\"Data out of range\"");
    // A default Snapshot has no time left, so the answer is "0.0". The remaining time is given
    // with one decimal, so 7.26 becomes "7.3".
    remote::Snapshot s;
    EXPECT_EQ(remote::AnswerQuery(remote::ParseLine("OUTP:TIM?").command, s).text, "0.0");
    s.timerLeftS = 7.26;
    EXPECT_EQ(remote::AnswerQuery(remote::ParseLine("OUTP:TIM?").command, s).text, "7.3");
}

// The key is a quoted string in double or single quotes, and a doubled quote stands for one quote.
// An empty key still parses; only the comparison can refuse it. An unquoted key is a data type
// error, and an unclosed quote is a syntax error.
TEST(CommandLanguage, TheKeyCommandsTakeTheKeyAsAQuotedString) {
    struct KeyCase {
        const char* line;
        int error;
        Header header = Header::Idn;
        std::string key = {};
        bool query = false;
    };
    const KeyCase cases[] = {
        {"SYSTem:PASSword:CENable \"0123abcd\"", 0, Header::KeyEnable, "0123abcd"},
        {"syst:pass \"0123abcd\"", 0, Header::KeyEnable, "0123abcd"},
        {":SYST:PASS:CEN '0123abcd'", 0, Header::KeyEnable, "0123abcd"},
        // A quote inside is doubled; commas and blanks inside belong to the key.
        {"SYST:PASS \"a\"\"b, c\"", 0, Header::KeyEnable, "a\"b, c"},
        {"SYST:PASS 'it''s'", 0, Header::KeyEnable, "it's"},
        {"SYST:PASS \"\"", 0, Header::KeyEnable, ""},
        {"SYSTEM:PASSWORD:CDISABLE", 0, Header::KeyDisable},
        {"syst:pass:cdis", 0, Header::KeyDisable},
        {"SYST:PASS:CEN:STAT?", 0, Header::KeyState, {}, true},
        {"system:password:cenable:state?", 0, Header::KeyState, {}, true},
        {"SYST:PASS 0123abcd", remote::kDataTypeError},
        {"SYST:PASS \"ab\"c\"d\"", remote::kDataTypeError},
        {"SYST:PASS \"abc'", remote::kSyntaxError},
        {"SYST:PASS \"abc", remote::kSyntaxError},
        {"SYST:PASS \"a\",\"b\"", remote::kParameterNotAllowed},
        {"SYST:PASS", remote::kMissingParameter},
        {"SYST:PASS:CDIS \"0123abcd\"", remote::kParameterNotAllowed},
        {"SYST:PASS?", remote::kCommandError},
        {"SYST:PASS:CEN:STAT", remote::kCommandError},
        {"SYST:PASS:STAT?", remote::kUndefinedHeader},
        {"SYST:PASSW \"x\"", remote::kUndefinedHeader},
        // Quotes elsewhere are no numbers.
        {"SOUR:VOLT \"30\"", remote::kDataTypeError},
        {"APPL \"30,100\"", remote::kMissingParameter},
    };
    // All three key commands neither act on the tube nor need a key, so a client can always give,
    // give up or ask about its key.
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.line);
        const remote::Parsed p = remote::ParseLine(c.line);
        EXPECT_EQ(p.error, c.error);
        if (c.error != 0)
            continue;
        EXPECT_EQ(p.command.header, c.header);
        EXPECT_EQ(p.command.key, c.key);
        EXPECT_EQ(p.command.query, c.query);
        EXPECT_FALSE(remote::Acts(p.command));
        EXPECT_TRUE(remote::NeedsNoKey(p.command));
    }
    // Before the key: who answers and the error queue, nothing else.
    for (const char* line : {"*IDN?", "*CLS", "SYST:ERR?", "SYST:ERR:NEXT?"})
        EXPECT_TRUE(remote::NeedsNoKey(remote::ParseLine(line).command)) << line;
    // Everything beyond identification and the error queue needs the key, including harmless
    // queries such as *OPC? and SYST:REM?.
    for (const char* line : {"*OPC?", "SYST:STAT?", "SYST:REM?", "MEAS:ALL?", "READ?", "CONN", "OUTP ON",
                             "OUTP OFF", "APPL 30,100", "OUTP:TIM 5", "ABOR"})
        EXPECT_FALSE(remote::NeedsNoKey(remote::ParseLine(line).command)) << line;
}

// The generation is an unsigned decimal from 0 to UINT64_MAX. One more than the maximum,
// 18446744073709551616, is out of range, while a sign, a point or an exponent is a data type
// error. GEN exists only as a query and SINC only as a command.
TEST(CommandLanguage, TheStopGenerationIsAskedAndGivenAsAWholeNumber) {
    const struct {
        const char* line;
        int error;
        Header header = Header::Idn;
        uint64_t generation = 0;
    } cases[] = {
        {"SYSTem:STOP:GENeration?", 0, Header::StopGeneration},
        {"syst:stop:gen?", 0, Header::StopGeneration},
        {"SYST:STOP:SINC 0", 0, Header::StopSince, 0},
        {":system:stop:since 42", 0, Header::StopSince, 42},
        {"SYST:STOP:SINC 18446744073709551615", 0, Header::StopSince, UINT64_MAX},
        {"SYST:STOP:SINC 18446744073709551616", remote::kDataOutOfRange},
        {"SYST:STOP:SINC -1", remote::kDataTypeError},
        {"SYST:STOP:SINC +1", remote::kDataTypeError},
        {"SYST:STOP:SINC 1.0", remote::kDataTypeError},
        {"SYST:STOP:SINC 1e3", remote::kDataTypeError},
        {"SYST:STOP:SINC", remote::kMissingParameter},
        {"SYST:STOP:SINC 1,2", remote::kParameterNotAllowed},
        {"SYST:STOP:SINC?", remote::kCommandError},
        {"SYST:STOP:GEN 3", remote::kCommandError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const remote::Parsed p = remote::ParseLine(c.line);
        EXPECT_EQ(p.error, c.error);
        if (c.error != 0)
            continue;
        EXPECT_EQ(p.command.header, c.header);
        EXPECT_EQ(p.command.generation, c.generation);
        // Neither acts on the tube, and over TCP both need the key.
        EXPECT_FALSE(remote::Acts(p.command));
        EXPECT_FALSE(remote::NeedsNoKey(p.command));
    }
}

// A missing profile (nullopt) and an empty quoted name ("") are kept apart. Quoting follows the
// same doubling rule as the key.
TEST(CommandLanguage, ConditioningTakesAnOptionalQuotedProfileNameAndActs) {
    const struct {
        const char* line;
        std::optional<std::string> profile;
    } cases[] = {
        {"COND", std::nullopt},
        {"CONDition:STARt", std::nullopt},
        {"COND \"Quick\"", "Quick"},
        {"COND:STAR 'my warmup'", "my warmup"},
        {"COND \"say \"\"hi\"\", twice\"", "say \"hi\", twice"},
        {"COND \"\"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const remote::Parsed p = remote::ParseLine(c.line);
        ASSERT_EQ(p.error, 0);
        EXPECT_EQ(p.command.profile, c.profile);
        // It switches the high voltage on: the permission, the gate and *OPC? hold for it.
        EXPECT_TRUE(remote::Acts(p.command));
        EXPECT_FALSE(remote::NeedsNoKey(p.command));
    }
    // The stop and the conditioning queries read or end a run without switching anything on, so
    // they do not act, but they still need the key.
    for (const char* line : {"COND:STOP", "COND:STAT?", "COND:PROF:CAT?", "COND:PROF:REC?", "SYST:ACT?",
                             "MEAS:INST?", "MEAS:TIME?"}) {
        SCOPED_TRACE(line);
        const remote::Parsed p = remote::ParseLine(line);
        EXPECT_FALSE(remote::Acts(p.command));
        EXPECT_FALSE(remote::NeedsNoKey(p.command));
    }
}

// The lower limits sit just under the whole numbers, so 10 and 5 themselves pass and 9.9999995 is
// still above 9.999999. The reason names the unit and the range rounded to whole numbers. There is
// no tolerance above the upper limit: 50.0001 is refused. -0 counts as 0 and falls below the
// minimum.
TEST(CommandLanguage, SetpointsOutsideTheLimitsAreRefusedWithTheRangeTheyLeft) {
    const remote::SetpointLimits limits{9.999999, 50, 4.999999, 200};
    const struct {
        const char* line;
        int error;
        const char* reason;
    } cases[] = {
        {"APPL 10,5", 0, ""},
        {"APPL 50,200", 0, ""},
        {"SOUR:VOLT 9.9999995", 0, ""},
        {"SOUR:VOLT 99", remote::kDataOutOfRange, "kV 10 to 50"},
        {"SOUR:VOLT -0", remote::kDataOutOfRange, "kV 10 to 50"},
        {"SOUR:VOLT 50.0001", remote::kDataOutOfRange, "kV 10 to 50"},
        {"SOUR:CURR 1000", remote::kDataOutOfRange, "uA 5 to 200"},
        {"SOUR:CURR 4.9", remote::kDataOutOfRange, "uA 5 to 200"},
        {"APPL 30,1000", remote::kDataOutOfRange, "uA 5 to 200"},
        // Both out: the voltage is named, as it comes first.
        {"APPL 99,1000", remote::kDataOutOfRange, "kV 10 to 50"},
        // Nothing to check in the other commands.
        {"OUTP ON", 0, ""},
    };
    // Commands without setpoints, such as OUTP ON, come back with error 0 and an empty reason.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const remote::Answer a = remote::CheckSetpoints(remote::ParseLine(c.line).command, limits);
        EXPECT_EQ(a.error, c.error);
        EXPECT_EQ(a.reason, c.reason);
    }
    // A reason is added after a semicolon inside the quoted message.
    EXPECT_EQ(remote::ErrorAnswer(remote::kDataOutOfRange, "kV 10 to 50"),
              "-222,\"Data out of range;kV 10 to 50\"");
    EXPECT_EQ(remote::ErrorAnswer(remote::kIllegalParameterValue, "no profile x"),
              "-224,\"Illegal parameter value;no profile x\"");
    EXPECT_EQ(remote::ErrorAnswer(remote::kDeviceSpecificError, "Port IO read data status error"),
              "-300,\"Device-specific error;Port IO read data status error\"");
}

// Limits are shown rounded, so 9.999999 reads as 10, in the order kV min, kV max, uA min, uA max,
// power, model. A setpoint of -0.0 reads "0" without its sign.
TEST(CommandLanguage, AnswersUseTheSnapshotAndSayNoReadingBeforeTheFirstTick) {
    remote::Snapshot s;
    s.serial = "12345";
    s.version = "1.0.0.10";
    s.remoteAllowed = true;
    s.state = remote::State::Ready;
    s.interlockClosed = true;
    s.kvMin = 9.999999;
    s.kvMax = 40;
    s.uaMin = 4.999999;
    s.uaMax = 200;
    s.powerLimitMw = 3950;
    s.model = "Ravlen";
    s.sourceKv = 30.5;
    s.sourceUa = -0.0;
    auto answer = [&](const char* line) {
        const remote::Answer a = remote::AnswerQuery(remote::ParseLine(line).command, s);
        return a.error ? "error " + std::to_string(a.error) : a.text;
    };
    EXPECT_EQ(answer("*IDN?"), "Corvane,RavlenCtrl,12345,1.0.0.10");
    EXPECT_EQ(answer("SYST:REM?"), "1");
    EXPECT_EQ(answer("SYST:STAT?"), "READY");
    EXPECT_EQ(answer("SYST:LIM?"), "10,40,5,200,3950,Ravlen");
    EXPECT_EQ(answer("SOUR:VOLT?"), "30.5");
    EXPECT_EQ(answer("SOUR:CURR?"), "0");
    // With tick still 0 there is no reading yet, so every measurement answers -221.
    EXPECT_EQ(answer("MEAS:VOLT?"), "error -221");
    EXPECT_EQ(answer("MEAS:ALL?"), "error -221");
    s.tick = 1;
    s.kv = 29.96;
    s.ua = 100.04;
    s.powerMw = 3000;
    s.temperatureC = 31;
    s.tickInterlockClosed = true;
    s.tickHvOn = true;
    // kV and uA are given with one decimal, so 29.96 becomes "30.0", and power and temperature as
    // whole numbers. MEAS:ALL? adds the interlock and high-voltage flags of the tick as 1 or 0.
    EXPECT_EQ(answer("MEAS:VOLT?"), "30.0");
    EXPECT_EQ(answer("MEAS:CURR?"), "100.0");
    EXPECT_EQ(answer("MEAS:POW?"), "3000");
    EXPECT_EQ(answer("MEAS:TEMP?"), "31");
    EXPECT_EQ(answer("MEAS:ALL?"), "30.0,100.0,3000,31,1,1");
    EXPECT_EQ(remote::ErrorAnswer(-113), "-113,\"Undefined header\"");
}

TEST(CommandLanguage, TheNewQueriesAnswerFromTheSnapshot) {
    remote::Snapshot s;
    auto answer = [&](const char* line) {
        const remote::Answer a = remote::AnswerQuery(remote::ParseLine(line).command, s);
        return a.error ? "error " + std::to_string(a.error) + " " + a.reason : a.text;
    };
    // The reason separates the two cases: "not connected" while no monitor runs, and "no reading
    // yet" once it runs but before the first tick.
    EXPECT_EQ(answer("MEAS:INST?"), "error -221 not connected");
    EXPECT_EQ(answer("MEAS:TIME?"), "error -221 not connected");
    s.monitorRunning = true;
    EXPECT_EQ(answer("MEAS:TIME?"), "error -221 no reading yet");
    s.tick = 1;
    s.temperatureC = 30;
    s.kvInstantaneous = 26.94;
    s.uaInstantaneous = 14.26;
    s.tickUtcMs = 1765700000123;
    // The instantaneous values are rounded to one decimal: 26.94 becomes 26.9 and 14.26 becomes
    // 14.3.
    EXPECT_EQ(answer("MEAS:INST?"), "26.9,14.3");
    // Milliseconds become seconds with a three-digit fraction, zero-padded, so a value ending in
    // 005 ms gives ".005".
    EXPECT_EQ(answer("MEAS:TIME?"), "1765700000.123");
    s.tickUtcMs = 1765700000005;
    EXPECT_EQ(answer("MEAS:TIME?"), "1765700000.005");

    // What an application would write: the power cap's nudge does not show.
    s.sourceKv = 50;
    // 9950/50 + 1e-9 is 199.000000001, which is shown as "199". 9950/70 + 1e-9 is 142.142857…,
    // which is shown as "142.143". So at most three decimals are shown and trailing zeros are
    // dropped.
    s.sourceUa = 9950 / 50.0 + 1e-9;
    EXPECT_EQ(answer("SOUR:VOLT?"), "50");
    EXPECT_EQ(answer("SOUR:CURR?"), "199");
    s.sourceUa = 9950 / 70.0 + 1e-9;
    EXPECT_EQ(answer("SOUR:CURR?"), "142.143");

    EXPECT_EQ(answer("SYST:ACT?"), "NONE");
    EXPECT_EQ(answer("COND:STAT?"), "IDLE");
    EXPECT_EQ(answer("COND:PROF:REC?"), "NONE");
    // The last name holds bytes above 0x7F, which ParseLine refuses as a syntax error, as with
    // "SOUR:VOLT \xC3\xA9". The quote inside "my "warm" up" is answered doubled.
    s.profiles = {"Full", "Standard", "Quick", "my \"warm\" up", "K\xC3\xBChl"};
    s.recommendedProfile = "Full";
    // A name no line could carry is left out of the list: it could not be started from here.
    EXPECT_EQ(answer("COND:PROF:CAT?"), "\"Full\",\"Standard\",\"Quick\",\"my \"\"warm\"\" up\"");
    EXPECT_EQ(answer("COND:PROF:REC?"), "\"Full\"");
    // A running conditioning run answers RUNNING with the profile, step, step count and seconds
    // left.
    s.activity = remote::Activity::Conditioning;
    s.runProfile = "Quick";
    s.runStep = 2;
    s.runSteps = 9;
    s.runSecondsLeft = 480;
    EXPECT_EQ(answer("SYST:ACT?"), "CONDITIONING");
    EXPECT_EQ(answer("COND:STAT?"), "RUNNING,\"Quick\",2,9,480");
    // With no activity but an end reason set, the state is ENDED with the profile and that reason.
    s.activity = remote::Activity::None;
    s.runEnd = "STOPPED";
    EXPECT_EQ(answer("COND:STAT?"), "ENDED,\"Quick\",STOPPED");
    s.activity = remote::Activity::Exposure;
    EXPECT_EQ(answer("SYST:ACT?"), "EXPOSURE");
    EXPECT_EQ(remote::ErrorAnswer(0), "0,\"No error\"");
}

// Pushes alternate between kSyntaxError and one below it. The queue keeps its first kCapacity-1
// entries and puts kQueueOverflow in the last slot. Later pushes are dropped, so 20 codes come out
// of 25 pushes.
TEST(ErrorQueue, KeepsTheOldestAndSaysWhenItOverflowed) {
    remote::ErrorQueue q;
    for (int i = 0; i < 25; ++i)
        q.Push(remote::kSyntaxError - (i % 2));
    EXPECT_EQ(q.Size(), remote::ErrorQueue::kCapacity);
    std::vector<int> codes;
    // Pop returns 0 once the queue is empty, which ends the loop.
    for (int code; (code = q.Pop()) != 0;)
        codes.push_back(code);
    ASSERT_EQ(codes.size(), 20u);
    EXPECT_EQ(codes[0], remote::kSyntaxError);
    EXPECT_EQ(codes[18], remote::kSyntaxError - 18 % 2);
    EXPECT_EQ(codes[19], remote::kQueueOverflow);
    // Read out, it holds again what comes.
    q.Push(remote::kUndefinedHeader);
    EXPECT_EQ(q.Pop(), remote::kUndefinedHeader);
    EXPECT_EQ(q.Pop(), 0);
}

// Feeds the bytes in the given pieces; a line that ran over shows as "<overrun>".
std::vector<std::string> Lines(const std::vector<std::string>& pieces) {
    // Take returns how many bytes it consumed, which can be fewer than offered, so each piece is
    // fed again from where it stopped. The callback gets nullopt for a line that ran over.
    remote::LineSplitter splitter;
    std::vector<std::string> lines;
    for (const std::string& piece : pieces) {
        size_t at = 0;
        while (at < piece.size())
            at += splitter.Take(piece.data() + at, piece.size() - at,
                                [&](std::optional<std::string_view> line) {
                                    lines.push_back(line ? std::string(*line) : "<overrun>");
                                });
        // The splitter never holds more than kMaxLine bytes plus one, so a line with no end cannot
        // grow memory.
        EXPECT_LE(splitter.Pending(), remote::LineSplitter::kMaxLine + 1);
    }
    return lines;
}

TEST(LineSplitter, CutsAtLineFeedsAcrossPiecesAndDiscardsTheRestOfALongLine) {
    using V = std::vector<std::string>;
    // Only a line feed ends a line. A CR directly before it is removed even when the two arrive in
    // different pieces. The trailing "READ?" without a line feed is not delivered.
    EXPECT_EQ(Lines({"*IDN?\n", "SYST:", "STAT?\r", "\nREAD?"}), (V{"*IDN?", "SYST:STAT?"}));
    // Only the one CR next to the line feed is removed.
    EXPECT_EQ(Lines({"a\r\r\n"}), (V{"a\r"}));
    const std::string full(256, 'A');
    // 256 characters come through whole, with or without a CR, while 257 before the line feed give
    // one overrun. The rest of that line is discarded up to its line feed, and the next line
    // arrives intact.
    EXPECT_EQ(Lines({full + "\r\n" + full + "\n"}), (V{full, full}));
    EXPECT_EQ(Lines({full + "B\n*IDN?\n"}), (V{"<overrun>", "*IDN?"}));
    // Ten thousand bytes in small pieces: one overrun, and the next line whole.
    std::vector<std::string> pieces(100, std::string(100, 'x'));
    // 10,000 bytes in 100-byte pieces without a line feed are reported as one overrun, not one per
    // piece.
    pieces.push_back("\n*OPC?\n");
    EXPECT_EQ(Lines(pieces), (V{"<overrun>", "*OPC?"}));
}

}  // namespace
