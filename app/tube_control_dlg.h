// The main dialog: the program's only window and the owner of all device and operating state.
// Every subsystem is an operation of this object; each topic folder defines its own part.
#pragma once

#include <QColor>
#include <QIcon>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/process_state.h"
#include "app/tick_observer.h"
#include "control/limit_set.h"
#include "device/d2xx_binding.h"
#include "platform/dialog_window.h"
#include "platform/system.h"
#include "ui/indicator_button.h"
#include "ui/tinted_static.h"

// Control identifiers of the main dialog.
enum : int {
    IDC_EXIT = 1,
    IDC_STATUS = 1002,
    IDC_PORT_TEXT = 1041,
    IDC_START = 1042,
    IDC_SET_HV = 1043,
    IDC_HV_MONITOR = 1044,
    IDC_UA_MONITOR = 1045,
    IDC_SET_UA = 1046,
    IDC_KV_EDIT = 1047,
    IDC_UA_EDIT = 1048,
    IDC_START_MONITOR = 1049,
    IDC_GROUP = 1054,
    IDC_STOP_MONITOR = 1055,
    IDC_HV_OFF = 1056,
    IDC_HV_ON = 1057,
    IDC_KV_MIN = 1060,
    IDC_KV_MAX = 1061,
    IDC_UA_MIN = 1062,
    IDC_UA_MAX = 1063,
    IDC_MONITOR_READY = 1066,
    IDC_HV_ENABLED = 1068,
    IDC_SET_HV_AND_UA = 1069,
    IDC_TEMPERATURE = 1071,
    IDC_SERIAL_TEXT = 1073,
    IDC_TEMP_RAW = 1074,
    IDC_HV_DAC_CODE = 1075,
    IDC_UA_DAC_CODE = 1076,
    IDC_HV_ADC_CODE = 1077,
    IDC_UA_ADC_CODE = 1078,
    IDC_POWER = 1079,
    IDC_XRAY_ICON = 1080,
    IDC_XRAY_TEXT = 1081,
    IDC_OUT_OF_RANGE = 1082,
    IDC_INTERLOCK_OPEN_ICON = 1083,
    IDC_INTERLOCK_RESTORED_ICON = 1084,
    IDC_INTERLOCK_OPEN_TEXT = 1085,
    IDC_INTERLOCK_RESTORED_TEXT = 1086,
    IDC_PICTURE_TUBE = 1092,
    IDC_PICTURE_TUBE_1UA = 1093,
    IDC_PICTURE_CURVE_40KV = 1094,
    IDC_PICTURE_CURVE_50KV = 1095,
    IDC_MODEL_NAME = 1097,
    IDC_PICTURE_TELVO = 1098,
    IDC_PICTURE_ORRIN = 1099,
    IDC_PICTURE_SARPA = 1100,
    IDC_PICTURE_CURVE_TELVO = 1101,
    IDC_PICTURE_CURVE_50KV10W = 1102,
    IDC_PICTURE_CURVE_70KV = 1103,
};

// Window-menu command of the About item, and its string resource.
constexpr unsigned IDM_ABOUTBOX = 16;
constexpr int IDS_ABOUTBOX = 101;
// Window-menu commands of the readings record beside the dialog.
constexpr unsigned IDM_RECORD_READINGS = 0x20;
constexpr unsigned IDM_READINGS_CHART = 0x30;
// Window-menu command of the remote interface's permission.
constexpr unsigned IDM_REMOTE_CONTROL = 0x40;
// Window-menu commands of tube care.
constexpr unsigned IDM_TUBE_RECORD = 0x50;
constexpr unsigned IDM_EVENT_JOURNAL = 0x60;
constexpr unsigned IDM_TIMED_EXPOSURE = 0x70;
constexpr unsigned IDM_CONDITION_TUBE = 0x80;

class CareWindows;
class ReadingsKeeper;
class RemoteControl;
class TubeCare;

// What the readings record is doing, for the features beside the dialog that journal it.
struct ReadingsShown {
    bool recording = false;
    std::string path;
    // The last message the operator was given about the record.
    QString lastMessage;
};

class CTubeControlDlg : public platform::DialogWindow {
    Q_OBJECT
public:
    CTubeControlDlg();
    ~CTubeControlDlg() override;

    // Each group below is defined in the file its heading names. The handlers the window
    // calls (initialisation, endings, commands) are under "protected" at the end.

    // --- app/tube_control_dlg.cpp: the lifecycle, the safe shutdown, the failure path ------
    void FailAndClose(const std::string& message);
    void SafeShutdown();
    // FailAndClose ran: the program ends with a failure status.
    bool EndedByFailure() const { return m_endedByFailure; }
    // The line for standard error once a failure has ended the dialog (empty otherwise): the
    // cause, byte for byte as logged, and what became of the high voltage.
    std::string FailureReport() const;
    // The features beside the dialog as the others see them: here, above them all, so that
    // tube care reads the remote interface and the readings record without including them.
    // A remote client's command is running as a handler of the dialog.
    bool RemoteActing() const;
    // What the readings record is doing; none without the record.
    std::optional<ReadingsShown> Readings() const;

    // --- app/activity_log.cpp: the status line and the activity log -------------------------
    void SetStatusText(std::string text);
    std::string FormatTimestamp();
    void StartActivityLog();
    void AppendLogLine(const std::string& message);

    // --- device/d2xx_binding.cpp: loading the D2XX library, two wrapped calls ---------------
    int LoadD2xxBinding();
    FT_STATUS D2xxWrite(void* buffer, DWORD bytesToWrite, DWORD* bytesWritten);
    FT_STATUS D2xxOpenEx(const char* description, DWORD flags);
    // --- device/discovery.cpp: listing the interfaces and opening the controller's ---------
    void DiscoverAndOpen();
    // --- device/connection.cpp: the connection sequence behind the Start button ------------
    void StartConnection();

    // --- board/mpsse_engine.cpp: the serial engine ------------------------------------------
    void EnableSerialEngine();
    void SetClockDivisor();
    void DisableSerialEngine();
    // --- board/setpoint_converter.cpp: the setpoint DAC -------------------------------------
    void WriteHvDac();
    void WriteUaDac();
    // --- board/monitor_converter.cpp: the monitor ADC ---------------------------------------
    void ReadHvAdc();
    void ReadUaAdc();
    // --- board/temperature_sensor.cpp: the temperature sensor -------------------------------
    void SetupTempSensor();
    void ReadTempSensor();
    // --- board/ports.cpp: the input and enable lines ----------------------------------------
    void ReadPort(unsigned char& value, int portSelector);

    // --- control/limit_set.cpp: the limits of a tube model ----------------------------------
    void ApplyLimitSet(LimitSet set);
    // --- control/model_identification.cpp: serial number and model --------------------------
    void ReadSerialNumber(int deviceIndex);
    void DetectModelFromPorts();
    // --- control/setpoint_entry.cpp: the three "Set" buttons and the setpoint application ---
    void OnSetHighVoltage();
    void OnSetCurrent();
    void OnSetHighVoltageAndCurrent();
    // --- control/hv_switching.cpp: HV ON, HV OFF, the stop, the switch-off at exit ----------
    void OnHvOn();
    void OnHvOff();
    // The pre-warning before HV ON's enables go high: a countdown with the bell each second.
    // False when something called the switch-on off meanwhile; nothing is switched on then.
    bool CountDownToHvOn();
    // The process is ending without the shutdown (the toolkit ends it when the display
    // connection is lost): enables off, both converters to zero, engine reset, written
    // directly, with nothing reported and nothing shown. True when the enables and both
    // zeros were written; false also when there was nothing to switch off.
    bool SwitchOffAtExit();
    void SetHvButtons(bool enable);
    void RestoreHvButtons(bool hvOffEnabled, bool hvOnEnabled);
    // --- control/monitor_cycle.cpp: the monitor timer and its tick --------------------------
    void OnStartMonitor();
    void OnStopMonitor();
    // The timer handler is public: the setpoint application runs ticks itself.
    void OnTimer(unsigned id) override;
    void PollPorts();
    static double Average7(double value, double history[7], bool restart);
    static bool InTolerance(double reference, double value, bool wide);

    // --- ui/model_pictures.cpp: the model's pictures ----------------------------------------
    void HideModelPictures();
    void ShowModelPictures(int32_t modelIndex);

    // --- Members, in the order of the dialog's data model -----------------------------------------
    uint32_t m_timerId = 1;
    uint32_t m_timerPeriodMs = 1000;
    bool m_monitorRunning = false;
    bool m_hvOn = false;
    double m_appliedKv = 0;
    double m_appliedUa = 0;
    bool m_deviceOpen = false;
    bool m_engineEnabled = false;
    bool m_shutdownStarted = false;
    bool m_hvDacFailed = false;
    bool m_uaDacFailed = false;
    int32_t m_settleTicks = 0;
    int32_t m_modelIndex = 0;
    std::string m_portText;
    std::string m_modelName;
    double m_defaultKv = 0;
    double m_kvMin = 0;
    double m_kvMax = 0;
    double m_kvPerVolt = 0;
    double m_defaultUa = 0;
    double m_uaMin = 0;
    double m_uaMax = 0;
    double m_uaPerVolt = 0;
    double m_converterVref = 0;
    double m_converterCounts = 0;
    double m_powerMaxW = 0;
    double m_powerMarginW = 0;
    double m_setpointPowerLimitMw = 0;
    double m_measuredKv = 0;
    double m_measuredUa = 0;
    double m_trimWrite = 0;
    int32_t m_kvSetpoint = 0;
    int32_t m_uaSetpoint = 0;
    std::string m_statusText;
    double m_kvDacVolts = 0.0;
    std::string m_hvAdcText;
    double m_uaDacVolts = 0.0;
    std::string m_uaAdcText;
    QIcon m_hIcon;
    platform::SharedLibrary m_d2xxModule;
    FT_HANDLE m_ftHandle = nullptr;
    D2xxBinding m_d2xx;
    unsigned m_flashInfo = platform::FLASHW_STOP;  // flags of the last flash request
    CTintedStatic m_monitorReadyIndicator;
    CTintedStatic m_hvEnabledIndicator;
    CTintedStatic m_outOfRangeBanner;
    CTintedStatic m_powerReadout;
    CIndicatorButton m_hvOnButton;
    CIndicatorButton m_hvOffButton;
    CIndicatorButton m_exitButton;
    int32_t m_serialNumber = 0;
    bool m_newGeneration = false;
    bool m_highSerial = false;
    // Beside the dialog: the readings file and the chart, told of every tick once it is shown.
    std::unique_ptr<ReadingsKeeper> m_readings;
    // Beside the dialog: the remote interface, told of every tick once it is shown.
    std::unique_ptr<RemoteControl> m_remote;
    // Beside the dialog: tube care, told of every tick once it is shown. After the remote
    // interface, whose activity observer it extends, so that it goes first.
    std::unique_ptr<TubeCare> m_care;
    // Tube care's windows and their window-menu items; they go before tube care does.
    std::unique_ptr<CareWindows> m_careWindows;
    // The features above that are told of every tick, in the order they are told.
    std::vector<TickObserver*> m_tickObservers;
    // FailAndClose ran: the program ends with a failure status.
    bool m_endedByFailure = false;
    // The first message given to FailAndClose: the cause. A switch-off that fails inside the
    // shutdown it starts is logged before it, and later steps of the caller add more lines.
    std::string m_failureCause;
    // What the program knows of the supply's enable lines: never raised in this run, lowered
    // by a switch-off that got through and not raised since, or raised (or tried) since.
    enum class HvEnables { NeverOn, SwitchedOff, MayBeOn };
    HvEnables m_hvEnables = HvEnables::NeverOn;

protected:
    // app/tube_control_dlg.cpp, but for OnStop.
    void DoDataExchange(platform::DataExchange& dx) override;
    bool OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;
    void OnClose() override;
    void OnDestroy() override;
    void OnTerminate() override;
    // The stop: HV OFF's sequence at once, wherever the program is; control/hv_switching.cpp.
    bool OnStop() override;
    void OnCommand(int id) override;
    void OnSysCommand(unsigned command) override;
    bool OnPaintMinimized(QPainter& painter) override;
    QIcon OnQueryDragIcon() override;
};
