/*
 * Builds the run's step list from the mode word. The sequencer calls GetTestList through the first
 * entry of kEntryPoints. It picks the short catalogue when kModeShortCatalogue is set and the full
 * one otherwise, then copies the rows the mode selects in catalogue order, so table order is run
 * order. It then records where the final reporting step landed and hands back a version text. That
 * text lives in a file-level buffer, so the returned pointer outlives the call.
 */
#include "sequencer/catalogue.h"

#include "platform/console.h"
#include "sequencer/mode_bits.h"
#include "sequencer/version.h"
#include "steps/steps.h"
#include "tkm/tkm.h"

namespace {

// Selection masks of the catalogue rows.
constexpr uint32_t kIdentityRows = kModeProductionTest | kModeLightChecks;
constexpr uint32_t kFirstRow = kIdentityRows | kModeShortCatalogue;
// With kSelectAll a row needs every listed bit. Here that is both a fitted jig and a calibration
// run; kStationMode (0x000711E1) has 0x20000 and 0x80, so these rows run.
constexpr uint32_t kCalibrationRows = kSelectAll | kModeJigFitted | kModeCalibrationRun;
// Also needs kModeReportsToServer (0x10000), which kStationMode sets.
constexpr uint32_t kCalibrationReportRow = kCalibrationRows | kModeReportsToServer;
constexpr uint32_t kJigRowsAll = kSelectAll | kModeJigFitted;

}  // namespace

// The sequencer only calls entry 0; the null row ends the table.
const EntryPoint kEntryPoints[] = {
    {"GetTestList", GetTestList},
    {nullptr, nullptr},
};

// The selected rows keep this order. The sequencer ends the whole run on a fatal result among the
// first three selected rows, so the rows placed first decide how early a run can stop.
const CatalogueEntry kFullCatalogue[] = {
    {"TKtestQ5 Version", StepTKtestQ5Version, kIdentityRows, 0},
    {"Open Tavrick", StepOpenTavrick, kFirstRow, 0},
    {"Firmware Version", StepFirmwareVersion, kIdentityRows, 0},
    {"Hardware Version", StepHardwareVersion, kIdentityRows, 0},
    {"Read Config File", StepReadConfigFile, kIdentityRows, 0},
    {"Connect to TKTest Server", StepConnectToServer, kModeReportsToServer, 0},
    {"Read Test Jig Info", StepReadTestJigInfo, kModeJigFitted, 0},
    {"Self Diagnostic", StepSelfDiagnostic, kModeProductionTest, 0},
    {"Check SD Card", StepCheckSdCard, kIdentityRows, 0},
    {"Load Recovery Image", StepLoadRecoveryImage, kCalibrationRows, 0},
    {"Load web pages", StepLoadWebPages, kModeLightChecks, 0},
    {"Recovery Version", StepRecoveryVersion, kIdentityRows, 0},
    {"Serial Number", StepSerialNumber, kIdentityRows, 0},
    {"Ethernet MAC", StepEthernetMac, kIdentityRows, 0},
    {"Check Calibration", StepCheckCalibration, kIdentityRows, 0},
    {"Vs and Current", StepVsAndCurrent, kModeProductionTest, 0},
    {"Vmux", StepVmux, kModeJigFitted, 0},
    {"System Time", StepSystemTime, kIdentityRows, 0},
    {"Startup DAQ Settings", StepStartupDaqSettings, kIdentityRows, 0},
    {"Device Name", StepDeviceName, kIdentityRows, 0},
    {"Temperature Sensor", StepTemperatureSensor, kIdentityRows, 0},
    {"DIO Short Test", StepDioShortTest, kModeLightChecks, kModeJigFitted},
    {"DIO Jig Test", StepDioJigTest, kJigRowsAll, 0},
    {"DAC Test", StepDacTest, kModeJigFitted, 0},
    {"WiFi Test", StepWifiTest, kIdentityRows, 0},
    {"Ethernet test", StepEthernetTest, kIdentityRows, 0},
    {"AIn Noise (16b counts)", StepAinNoise, kIdentityRows, 0},
    {"Calibrate", StepCalibrate, kCalibrationRows, 0},
    {"Reset", StepReset, kModeProductionTest, 0},
    {"Test AIn Accuracy", StepTestAinAccuracy, kModeJigFitted, 0},
    {"Save Manufacturing Info", StepSaveManufacturingInfo, kCalibrationRows, 0},
    {"Report Calibraion", StepReportCalibration, kCalibrationReportRow, 0},
    {"Update Calibration Log", StepUpdateCalibrationLog, kCalibrationRows, 0},
    {"Report Test Results", StepReportTestResults, kModeReportsToServer, 0},
    {nullptr, nullptr, 0, 0},
};

// Every row asks for kModeShortCatalogue, which is set whenever this table is chosen, so every row
// is selected.
const CatalogueEntry kShortCatalogue[] = {
    {"TKtestQ5 Version", StepTKtestQ5Version, kModeShortCatalogue, 0},
    {"Open Tavrick", StepOpenTavrick, kModeShortCatalogue, 0},
    {"Test DIO Operation", StepTestDioOperation, kModeShortCatalogue, 0},
    {"Analog Test", StepAnalogTest, kModeShortCatalogue, 0},
    {nullptr, nullptr, 0, 0},
};

namespace {
// Static storage keeps *versionOut valid after GetTestList returns; each call rewrites it.
char g_versionText[256];
}

int SelectCatalogueRows(const CatalogueEntry* catalogue, uint32_t mode, StepEntry* steps) {
  int count = 0;
  // Stops at the null-function row or after kMaxSteps rows; further selected rows are not copied.
  for (const CatalogueEntry* row = catalogue; row->function != nullptr && count < kMaxSteps; ++row) {
    // The low 24 bits are the mode bits; this drops kSelectAll (0x40000000).
    const uint32_t bits = row->selectionMask & 0x00FFFFFF;
    // Example: kIdentityRows has no kSelectAll, so a single shared bit suffices. kStationMode &
    // 0x840000 gives 0x40000, which is non-zero, so the row is selected.
    const bool selected = (row->selectionMask & kSelectAll) != 0 ? (mode & bits) == bits : (mode & bits) != 0;
    // A selected row is still dropped if any exclusion bit is in the mode: "DIO Short Test" never
    // runs with a jig fitted.
    if (!selected || (row->exclusionMask & mode) != 0) continue;
    StepEntry& step = steps[count++];
    step.name = row->name;
    step.function = row->function;
    // Reset so the first report shows "-" and empty details.
    step.level = kLevelNotRun;
    step.details[0] = '\0';
  }
  return count;
}

int GetTestList(StepContext* context, StepEntry* steps, const char** versionOut) {
  const uint32_t mode = context->mode;
  const CatalogueEntry* catalogue = (mode & kModeShortCatalogue) != 0 ? kShortCatalogue : kFullCatalogue;
  const int count = SelectCatalogueRows(catalogue, mode, steps);
  // Stays kNoFinalStep, larger than any row index, when the final step was not selected.
  context->finalStepIndex = kNoFinalStep;
  // A calibration run ends with the log update, any other run with the test-result report.
  const StepFunction finalStep = (mode & kModeCalibrationRun) != 0 ? StepUpdateCalibrationLog : StepReportTestResults;
  for (int i = 0; i < count; ++i) {
    if (steps[i].function == finalStep) context->finalStepIndex = i;
  }
  char number[128];
  // kProgramVersion 1.20 becomes "1.20", so the text reads "TKtestQ5 1.20".
  FormatText(number, sizeof number, "%0.02f", kProgramVersion);
  CopyText(g_versionText, sizeof g_versionText, "TKtestQ5 ");
  AppendText(g_versionText, sizeof g_versionText, number);
  *versionOut = g_versionText;
  context->stepCount = count;
  return 0;
}

int32_t StepTKtestQ5Version(StepContext* context) {
  context->EL = kLevelPassed;
  double version = 0;
  TKM_ReadLibraryConfigS("TKM_LIBRARY_VERSION", &version);  // code ignored
  // The library version is printed with four decimals. Msg is written within its full kMsgSize.
  FormatText(context->Msg, kMsgSize, "TKtestQ5 %.02f, TKM %0.04f", kProgramVersion, version);
  return 0;
}
