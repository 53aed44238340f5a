// The driver's exports that the host does not provide (debugger, profiler, capture,
// validation, resource registration, DMA engine, diagnostics), and the table of every export
// in registration order.

#include "common/assert.h"
#include "common/log.h"
#include "core/libraries/gnmdriver/gnmdriver.h"

namespace Libraries::GnmDriver {
namespace {
// Log class passed as the first argument of every LOG_TRACE and LOG_ERROR in the stub macros
// below, so each stub's "called" line is filed under the driver's channel. Being in an unnamed
// namespace gives it internal linkage, so another translation unit can define its own kLog without
// a clash.
constexpr const char* kLog = "Lib.GnmDriver";
} // namespace

// A fixed answer after a "called" line at Trace.
#define STUB_TRACE(name, result)                                                                   \
    s32 name() {                                                                                   \
        LOG_TRACE(kLog, "called");                                                                 \
        return static_cast<s32>(result);                                                           \
    }
// 0 after a "(STUBBED) called" line at Error.
#define STUB_ERROR(name)                                                                           \
    s32 name() {                                                                                   \
        LOG_ERROR(kLog, "(STUBBED) called");                                                       \
        return 0;                                                                                  \
    }
// 0 after a "(STUBBED) called" line at Trace.
#define STUB_TRACE_STUBBED(name)                                                                   \
    s32 name() {                                                                                   \
        LOG_TRACE(kLog, "(STUBBED) called");                                                       \
        return 0;                                                                                  \
    }
// Draws the host cannot perform: the process stops.
#define STUB_FATAL(name)                                                                           \
    s32 name() {                                                                                   \
        LOG_ERROR(kLog, "(STUBBED) called");                                                       \
        UNREACHABLE();                                                                             \
    }

// Each macro line expands to a parameterless function returning s32 in Libraries::GnmDriver, and
// the macro's name picks the log level and the result. STUB_TRACE casts its result to s32, so
// 0x8EEE00FF, 0x80D13FFF and 0x80000000 come back negative and 0xFFFFFFFF comes back as -1.
// STUB_FATAL logs and then hits UNREACHABLE, so the two draws made with it end the process. These
// functions are declared only by these expansions, so this block must stay above kExports, which
// takes their addresses.
STUB_ERROR(sceGnmComputeWaitSemaphore)
STUB_TRACE(sceGnmDebuggerGetAddressWatch, 0x8EEE00FF)
STUB_TRACE(sceGnmDebuggerHaltWavefront, 0x8EEE00FF)
STUB_TRACE(sceGnmDebuggerReadGds, 0x8EEE00FF)
STUB_TRACE(sceGnmDebuggerReadSqIndirectRegister, 0x8EEE00FF)
STUB_TRACE(sceGnmDebuggerResumeWavefront, 0x8EEE00FF)
STUB_TRACE(sceGnmDebuggerResumeWavefrontCreation, 0x8EEE00FF)
STUB_TRACE(sceGnmDebuggerSetAddressWatch, 0x8EEE00FF)
STUB_TRACE(sceGnmDebuggerWriteGds, 0x8EEE00FF)
STUB_TRACE(sceGnmDebuggerWriteSqIndirectRegister, 0x8EEE00FF)
STUB_ERROR(sceGnmDebugHardwareStatus)
STUB_ERROR(sceGnmDestroyWorkloadStream)
STUB_ERROR(sceGnmDisableMipStatsReport)
STUB_FATAL(sceGnmDrawIndexMultiInstanced)
STUB_FATAL(sceGnmDrawIndirectCountMulti)
STUB_ERROR(sceGnmDrawOpaqueAuto)
STUB_TRACE(sceGnmDriverCaptureInProgress, 0)
STUB_TRACE(sceGnmDriverInternalRetrieveGnmInterface, 0x80000000)
STUB_TRACE(sceGnmDriverInternalRetrieveGnmInterfaceForGpuDebugger, 0x80000000)
STUB_TRACE(sceGnmDriverInternalRetrieveGnmInterfaceForGpuException, 0x80000000)
STUB_TRACE(sceGnmDriverInternalRetrieveGnmInterfaceForHDRScopes, 0x80000000)
STUB_TRACE(sceGnmDriverInternalRetrieveGnmInterfaceForReplay, 0x80000000)
STUB_TRACE(sceGnmDriverInternalRetrieveGnmInterfaceForResourceRegistration, 0x80000000)
STUB_TRACE(sceGnmDriverInternalRetrieveGnmInterfaceForValidation, 0x80000000)
STUB_TRACE(sceGnmDriverInternalVirtualQuery, 0)
STUB_TRACE(sceGnmDriverTraceInProgress, 0)
STUB_TRACE(sceGnmDriverTriggerCapture, 0x80D15001)
STUB_TRACE(sceGnmFindResourcesPublic, 0x8EEE00FF)
STUB_TRACE_STUBBED(sceGnmFlushGarlic)
STUB_ERROR(sceGnmGetCoredumpAddress)
STUB_ERROR(sceGnmGetCoredumpMode)
STUB_ERROR(sceGnmGetCoredumpProtectionFaultTimestamp)
STUB_TRACE(sceGnmGetDbgGcHandle, 0xFFFFFFFF)
STUB_ERROR(sceGnmGetDebugTimestamp)
STUB_ERROR(sceGnmGetEqTimeStamp)
STUB_TRACE(sceGnmGetGpuBlockStatus, 0)
STUB_TRACE(sceGnmGetGpuInfoStatus, 0)
STUB_TRACE(sceGnmGetLastWaitedAddress, 0)
STUB_ERROR(sceGnmGetNumTcaUnits)
STUB_TRACE(sceGnmGetOffChipTessellationBufferSize, 0x00800000)
STUB_TRACE(sceGnmGetOwnerName, 0x8EEE00FF)
STUB_TRACE(sceGnmGetPhysicalCounterFromVirtualized, 0x8EEE00FF)
STUB_TRACE(sceGnmGetProtectionFaultTimeStamp, 0)
STUB_TRACE(sceGnmGetResourceBaseAddressAndSizeInBytes, 0x8EEE00FF)
STUB_TRACE(sceGnmGetResourceName, 0x8EEE00FF)
STUB_TRACE(sceGnmGetResourceShaderGuid, 0x8EEE00FF)
STUB_TRACE(sceGnmGetResourceType, 0x8EEE00FF)
STUB_TRACE(sceGnmGetResourceUserData, 0x8EEE00FF)
STUB_TRACE(sceGnmGetShaderProgramBaseAddress, 0)
STUB_TRACE(sceGnmGetShaderStatus, 0)
STUB_TRACE(sceGnmGpuPaDebugEnter, 0)
STUB_TRACE(sceGnmGpuPaDebugLeave, 0)
STUB_ERROR(sceGnmInsertSetColorMarker)
STUB_TRACE(sceGnmInsertThreadTraceMarker, 0)
STUB_ERROR(sceGnmIsCoredumpValid)
STUB_TRACE(sceGnmIsUserPaEnabled, 0)
STUB_TRACE(sceGnmLogicalCuIndexToPhysicalCuIndex, 0)
STUB_ERROR(sceGnmLogicalTcaUnitToPhysical)
STUB_TRACE(sceGnmPaDisableFlipCallbacks, 0)
STUB_TRACE(sceGnmPaEnableFlipCallbacks, 0)
STUB_TRACE(sceGnmPaHeartbeat, 0)
STUB_TRACE(sceGnmQueryResourceRegistrationUserMemoryRequirements, 0x8EEE00FF)
STUB_TRACE(sceGnmRaiseUserExceptionEvent, 0)
STUB_TRACE(sceGnmRegisterGdsResource, 0x8EEE00FF)
STUB_TRACE(sceGnmRegisterGnmLiveCallbackConfig, 0)
STUB_TRACE(sceGnmRegisterOwner, 0x8EEE00FF)
STUB_TRACE(sceGnmRegisterResource, 0x8EEE00FF)
STUB_ERROR(sceGnmRequestFlipAndSubmitDone)
STUB_ERROR(sceGnmRequestFlipAndSubmitDoneForWorkload)
STUB_ERROR(sceGnmRequestMipStatsReportAndReset)
STUB_TRACE(sceGnmSdmaClose, 0x8EEE00FF)
STUB_TRACE(sceGnmSdmaConstFill, 0x8EEE00FF)
STUB_TRACE(sceGnmSdmaCopyLinear, 0x8EEE00FF)
STUB_TRACE(sceGnmSdmaCopyTiled, 0x8EEE00FF)
STUB_TRACE(sceGnmSdmaCopyWindow, 0x8EEE00FF)
STUB_TRACE(sceGnmSdmaFlush, 0x8EEE00FF)
STUB_TRACE(sceGnmSdmaGetMinCmdSize, 0x8EEE00FF)
STUB_TRACE(sceGnmSdmaOpen, 0x8EEE00FF)
STUB_ERROR(sceGnmSetGsRingSizes)
STUB_TRACE(sceGnmSetResourceRegistrationUserMemory, 0x8EEE00FF)
STUB_TRACE(sceGnmSetResourceUserData, 0x8EEE00FF)
STUB_TRACE(sceGnmSetSpiEnableSqCounters, 0x8EEE00FF)
STUB_TRACE(sceGnmSetSpiEnableSqCountersForUnitInstance, 0x8EEE00FF)
STUB_ERROR(sceGnmSetupMipStatsReport)
STUB_ERROR(sceGnmSetWaveLimitMultiplier)
STUB_ERROR(sceGnmSetWaveLimitMultipliers)
STUB_TRACE(sceGnmSpmEndSpm, 0x8EEE00FF)
STUB_TRACE(sceGnmSpmInit, 0x8EEE00FF)
STUB_TRACE(sceGnmSpmInit2, 0x8EEE00FF)
STUB_TRACE(sceGnmSpmSetDelay, 0x8EEE00FF)
STUB_TRACE(sceGnmSpmSetMuxRam, 0x8EEE00FF)
STUB_TRACE(sceGnmSpmSetMuxRam2, 0x8EEE00FF)
STUB_TRACE(sceGnmSpmSetSelectCounter, 0x8EEE00FF)
STUB_TRACE(sceGnmSpmSetSpmSelects, 0x8EEE00FF)
STUB_TRACE(sceGnmSpmSetSpmSelects2, 0x8EEE00FF)
STUB_TRACE(sceGnmSpmStartSpm, 0x8EEE00FF)
STUB_TRACE(sceGnmSqttFini, 0x8EEE00FF)
STUB_TRACE(sceGnmSqttFinishTrace, 0x8EEE00FF)
STUB_TRACE(sceGnmSqttGetBcInfo, 0x8EEE00FF)
STUB_TRACE(sceGnmSqttGetGpuClocks, 0x8EEE00FF)
STUB_TRACE(sceGnmSqttGetHiWater, 0x8EEE00FF)
STUB_TRACE(sceGnmSqttGetStatus, 0x8EEE00FF)
STUB_TRACE(sceGnmSqttGetTraceCounter, 0x8EEE00FF)
STUB_TRACE(sceGnmSqttGetTraceWptr, 0x8EEE00FF)
STUB_TRACE(sceGnmSqttGetWrapCounts, 0x8EEE00FF)
STUB_TRACE(sceGnmSqttGetWrapCounts2, 0x8EEE00FF)
STUB_TRACE(sceGnmSqttGetWritebackLabels, 0x8EEE00FF)
STUB_TRACE(sceGnmSqttInit, 0x8EEE00FF)
STUB_TRACE(sceGnmSqttSelectMode, 0x8EEE00FF)
STUB_TRACE(sceGnmSqttSelectTarget, 0x8EEE00FF)
STUB_TRACE(sceGnmSqttSelectTokens, 0x8EEE00FF)
STUB_TRACE(sceGnmSqttSetCuPerfMask, 0x8EEE00FF)
STUB_TRACE(sceGnmSqttSetDceEventWrite, 0x8EEE00FF)
STUB_TRACE(sceGnmSqttSetHiWater, 0x8EEE00FF)
STUB_TRACE(sceGnmSqttSetTraceBuffer2, 0x8EEE00FF)
STUB_TRACE(sceGnmSqttSetTraceBuffers, 0x8EEE00FF)
STUB_TRACE(sceGnmSqttSetUserData, 0x8EEE00FF)
STUB_TRACE(sceGnmSqttSetUserdataTimer, 0x8EEE00FF)
STUB_TRACE(sceGnmSqttStartTrace, 0x8EEE00FF)
STUB_TRACE(sceGnmSqttStopTrace, 0x8EEE00FF)
STUB_TRACE(sceGnmSqttSwitchTraceBuffer, 0x8EEE00FF)
STUB_TRACE(sceGnmSqttSwitchTraceBuffer2, 0x8EEE00FF)
STUB_TRACE(sceGnmSqttWaitForEvent, 0x8EEE00FF)
STUB_TRACE(sceGnmUnregisterAllResourcesForOwner, 0x8EEE00FF)
STUB_TRACE(sceGnmUnregisterOwnerAndResources, 0x8EEE00FF)
STUB_TRACE(sceGnmUnregisterResource, 0x8EEE00FF)
STUB_TRACE(sceGnmValidateCommandBuffers, 0x80D13FFF)
STUB_TRACE(sceGnmValidateDisableDiagnostics, 0x80D13FFF)
STUB_TRACE(sceGnmValidateDisableDiagnostics2, 0x80D13FFF)
STUB_TRACE(sceGnmValidateDispatchCommandBuffers, 0x80D13FFF)
STUB_TRACE(sceGnmValidateDrawCommandBuffers, 0x80D13FFF)
STUB_TRACE(sceGnmValidateGetDiagnosticInfo, 0x80D13FFF)
STUB_TRACE(sceGnmValidateGetDiagnostics, 0x80D13FFF)
STUB_TRACE(sceGnmValidateGetVersion, 0)
STUB_TRACE(sceGnmValidateOnSubmitEnabled, 0)
STUB_TRACE(sceGnmValidateResetState, 0x80D13FFF)
STUB_TRACE(sceGnmValidationRegisterMemoryCheckCallback, 0x80D13FFF)
STUB_TRACE(sceRazorCaptureCommandBuffersOnlyImmediate, 0x80D1500F)
STUB_TRACE(sceRazorCaptureCommandBuffersOnlySinceLastFlip, 0x80D1500F)
STUB_TRACE(sceRazorCaptureImmediate, 0x80D1500F)
STUB_TRACE(sceRazorCaptureSinceLastFlip, 0x80D1500F)
STUB_TRACE(sceRazorIsLoaded, 0)
STUB_ERROR(Func_063D065A2D6359C3)
STUB_ERROR(Func_0CABACAFB258429D)
STUB_ERROR(Func_150CF336FC2E99A3)
STUB_ERROR(Func_17CA687F9EE52D49)
STUB_ERROR(Func_1870B89F759C6B45)
STUB_ERROR(Func_26F9029EF68A955E)
STUB_ERROR(Func_301E3DBBAB092DB0)
STUB_ERROR(Func_30BAFE172AF17FEF)
STUB_ERROR(Func_3E6A3E8203D95317)
STUB_ERROR(Func_40FEEF0C6534C434)
STUB_ERROR(Func_416B9079DE4CBACE)
STUB_ERROR(Func_4774D83BB4DDBF9A)
STUB_ERROR(Func_50678F1CCEEB9A00)
STUB_ERROR(Func_54A2EC5FA4C62413)
STUB_ERROR(Func_5A9C52C83138AE6B)
STUB_ERROR(Func_5D22193A31EA1142)
STUB_ERROR(Func_725A36DEBB60948D)
STUB_ERROR(Func_8021A502FA61B9BB)
STUB_ERROR(Func_9D002FE0FA40F0E6)
STUB_ERROR(Func_9D297F36A7028B71)
STUB_ERROR(Func_A2D7EC7A7BCF79B3)
STUB_ERROR(Func_AA12A3CB8990854A)
STUB_ERROR(Func_ADC8DDC005020BC6)
STUB_ERROR(Func_B0A8688B679CB42D)
STUB_ERROR(Func_B489020B5157A5FF)
STUB_ERROR(Func_BADE7B4C199140DD)
STUB_ERROR(Func_D1511B9DCFFB3DD9)
STUB_ERROR(Func_D53446649B02E58E)
STUB_ERROR(Func_D8B6E8E28E1EF0A3)
STUB_ERROR(Func_D93D733A19DD7454)
STUB_ERROR(Func_DE995443BC2A8317)
STUB_ERROR(Func_DF6E9528150C23FF)
STUB_ERROR(Func_ECB4C6BA41FE3350)
STUB_TRACE(sceGnmDebugModuleReset, 0x8EEE00FF)
STUB_TRACE(sceGnmDebugReset, 0x8EEE00FF)
STUB_ERROR(Func_C4C328B7CF3B4171)
STUB_TRACE(sceGnmFindResources, 0x8EEE00FF)
STUB_TRACE(sceGnmGetResourceRegistrationBuffers, 0x8EEE00FF)
STUB_TRACE(sceGnmRegisterOwnerForSystem, 0x8EEE00FF)
STUB_ERROR(Func_1C43886B16EE5530)
STUB_ERROR(Func_81037019ECCD0E01)
STUB_ERROR(Func_BFB41C057478F0BF)
STUB_ERROR(Func_E51D44DB8151238C)
STUB_ERROR(Func_F916890425496553)

#undef STUB_TRACE
#undef STUB_ERROR
#undef STUB_TRACE_STUBBED
#undef STUB_FATAL

namespace {
// Each entry holds the export's name, its NID string, the library it is registered under and the
// function's address cast to const void*. Entries point both at the stubs above and at functions
// declared in gnmdriver.h, whose signatures differ. The cast discards those signatures, so the
// table cannot catch a mismatch between an export and the function it points to. Entries are kept
// in registration order: the libSceGnmDriver block first, then the smaller libraries.
// sceGnmGetGpuCoreClockFrequency, Func_4774D83BB4DDBF9A and Func_BADE7B4C199140DD each appear
// twice, with the same NID under two library names, so a lookup by name alone finds two entries
// for each.
const ExportEntry kExports[] = {
    {"sceGnmAddEqEvent", "b0xyllnVY-I", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmAddEqEvent)},
    {"sceGnmAreSubmitsAllowed", "b08AgtPlHPg", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmAreSubmitsAllowed)},
    {"sceGnmBeginWorkload", "ihxrbsoSKWc", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmBeginWorkload)},
    {"sceGnmComputeWaitOnAddress", "ffrNQOshows", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmComputeWaitOnAddress)},
    {"sceGnmComputeWaitSemaphore", "EJapNl2+pgU", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmComputeWaitSemaphore)},
    {"sceGnmCreateWorkloadStream", "5udAm+6boVg", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmCreateWorkloadStream)},
    {"sceGnmDebuggerGetAddressWatch", "jwCEzr7uEP4", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDebuggerGetAddressWatch)},
    {"sceGnmDebuggerHaltWavefront", "PNf0G7gvFHQ", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDebuggerHaltWavefront)},
    {"sceGnmDebuggerReadGds", "nO-tMnaxJiE", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDebuggerReadGds)},
    {"sceGnmDebuggerReadSqIndirectRegister", "t0HIQWnvK9E", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDebuggerReadSqIndirectRegister)},
    {"sceGnmDebuggerResumeWavefront", "HsLtF4jKe48", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDebuggerResumeWavefront)},
    {"sceGnmDebuggerResumeWavefrontCreation", "JRKSSV0YzwA", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDebuggerResumeWavefrontCreation)},
    {"sceGnmDebuggerSetAddressWatch", "jpTMyYB8UBI", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDebuggerSetAddressWatch)},
    {"sceGnmDebuggerWriteGds", "MJG69Q7ti+s", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDebuggerWriteGds)},
    {"sceGnmDebuggerWriteSqIndirectRegister", "PaFw9w6f808", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDebuggerWriteSqIndirectRegister)},
    {"sceGnmDebugHardwareStatus", "qpGITzPE+Zc", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDebugHardwareStatus)},
    {"sceGnmDeleteEqEvent", "PVT+fuoS9gU", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDeleteEqEvent)},
    {"sceGnmDestroyWorkloadStream", "UtObDRQiGbs", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDestroyWorkloadStream)},
    {"sceGnmDingDong", "bX5IbRvECXk", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDingDong)},
    {"sceGnmDingDongForWorkload", "byXlqupd8cE", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDingDongForWorkload)},
    {"sceGnmDisableMipStatsReport", "HHo1BAljZO8", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDisableMipStatsReport)},
    {"sceGnmDispatchDirect", "0BzLGljcwBo", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDispatchDirect)},
    {"sceGnmDispatchIndirect", "Z43vKp5k7r0", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDispatchIndirect)},
    {"sceGnmDispatchIndirectOnMec", "wED4ZXCFJT0", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDispatchIndirectOnMec)},
    {"sceGnmDispatchInitDefaultHardwareState", "nF6bFRUBRAU", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDispatchInitDefaultHardwareState)},
    {"sceGnmDrawIndex", "HlTPoZ-oY7Y", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDrawIndex)},
    {"sceGnmDrawIndexAuto", "GGsn7jMTxw4", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDrawIndexAuto)},
    {"sceGnmDrawIndexIndirect", "ED9-Fjr8Ta4", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDrawIndexIndirect)},
    {"sceGnmDrawIndexIndirectCountMulti", "thbPcG7E7qk", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDrawIndexIndirectCountMulti)},
    {"sceGnmDrawIndexIndirectMulti", "5q95ravnueg", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDrawIndexIndirectMulti)},
    {"sceGnmDrawIndexMultiInstanced", "jHdPvIzlpKc", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDrawIndexMultiInstanced)},
    {"sceGnmDrawIndexOffset", "oYM+YzfCm2Y", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDrawIndexOffset)},
    {"sceGnmDrawIndirect", "4v+otIIdjqg", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDrawIndirect)},
    {"sceGnmDrawIndirectCountMulti", "cUCo8OvArrw", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDrawIndirectCountMulti)},
    {"sceGnmDrawIndirectMulti", "f5QQLp9rzGk", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDrawIndirectMulti)},
    {"sceGnmDrawInitDefaultHardwareState", "Idffwf3yh8s", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDrawInitDefaultHardwareState)},
    {"sceGnmDrawInitDefaultHardwareState175", "QhnyReteJ1M", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDrawInitDefaultHardwareState175)},
    {"sceGnmDrawInitDefaultHardwareState200", "0H2vBYbTLHI", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDrawInitDefaultHardwareState200)},
    {"sceGnmDrawInitDefaultHardwareState350", "yb2cRhagD1I", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDrawInitDefaultHardwareState350)},
    {"sceGnmDrawInitToDefaultContextState", "8lH54sfjfmU", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDrawInitToDefaultContextState)},
    {"sceGnmDrawInitToDefaultContextState400", "im2ZuItabu4", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDrawInitToDefaultContextState400)},
    {"sceGnmDrawOpaqueAuto", "stDSYW2SBVM", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDrawOpaqueAuto)},
    {"sceGnmDriverCaptureInProgress", "TLV4mswiZ4A", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDriverCaptureInProgress)},
    {"sceGnmDriverInternalRetrieveGnmInterface", "ODEeJ1GfDtE", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDriverInternalRetrieveGnmInterface)},
    {"sceGnmDriverInternalRetrieveGnmInterfaceForGpuDebugger", "4LSXsEKPTsE", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDriverInternalRetrieveGnmInterfaceForGpuDebugger)},
    {"sceGnmDriverInternalRetrieveGnmInterfaceForGpuException", "MpncRjHNYRE", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDriverInternalRetrieveGnmInterfaceForGpuException)},
    {"sceGnmDriverInternalRetrieveGnmInterfaceForHDRScopes", "EwjWGcIOgeM", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDriverInternalRetrieveGnmInterfaceForHDRScopes)},
    {"sceGnmDriverInternalRetrieveGnmInterfaceForReplay", "3EXdrVC7WFk", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDriverInternalRetrieveGnmInterfaceForReplay)},
    {"sceGnmDriverInternalRetrieveGnmInterfaceForResourceRegistration", "P9iKqxAGeck",
     "libSceGnmDriver",
     reinterpret_cast<const void*>(
         &sceGnmDriverInternalRetrieveGnmInterfaceForResourceRegistration)},
    {"sceGnmDriverInternalRetrieveGnmInterfaceForValidation", "t-vIc5cTEzg", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDriverInternalRetrieveGnmInterfaceForValidation)},
    {"sceGnmDriverInternalVirtualQuery", "BvvO8Up88Zc", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDriverInternalVirtualQuery)},
    {"sceGnmDriverTraceInProgress", "R6z1xM3pW-w", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDriverTraceInProgress)},
    {"sceGnmDriverTriggerCapture", "d88anrgNoKY", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmDriverTriggerCapture)},
    {"sceGnmEndWorkload", "Fa3x75OOLRA", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmEndWorkload)},
    {"sceGnmFindResourcesPublic", "4Mv9OXypBG8", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmFindResourcesPublic)},
    {"sceGnmFlushGarlic", "iBt3Oe00Kvc", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmFlushGarlic)},
    {"sceGnmGetCoredumpAddress", "GviyYfFQIkc", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmGetCoredumpAddress)},
    {"sceGnmGetCoredumpMode", "meiO-5ZCVIE", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmGetCoredumpMode)},
    {"sceGnmGetCoredumpProtectionFaultTimestamp", "O-7nHKgcNSQ", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmGetCoredumpProtectionFaultTimestamp)},
    {"sceGnmGetDbgGcHandle", "bSJFzejYrJI", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmGetDbgGcHandle)},
    {"sceGnmGetDebugTimestamp", "pd4C7da6sEg", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmGetDebugTimestamp)},
    {"sceGnmGetEqEventType", "UoYY0DWMC0U", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmGetEqEventType)},
    {"sceGnmGetEqTimeStamp", "H7-fgvEutM0", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmGetEqTimeStamp)},
    {"sceGnmGetGpuBlockStatus", "oL4hGI1PMpw", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmGetGpuBlockStatus)},
    {"sceGnmGetGpuCoreClockFrequency", "Fwvh++m9IQI", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmGetGpuCoreClockFrequency)},
    {"sceGnmGetGpuInfoStatus", "tZCSL5ulnB4", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmGetGpuInfoStatus)},
    {"sceGnmGetLastWaitedAddress", "iFirFzgYsvw", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmGetLastWaitedAddress)},
    {"sceGnmGetNumTcaUnits", "KnldROUkWJY", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmGetNumTcaUnits)},
    {"sceGnmGetOffChipTessellationBufferSize", "FFVZcCu3zWU", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmGetOffChipTessellationBufferSize)},
    {"sceGnmGetOwnerName", "QJjPjlmPAL0", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmGetOwnerName)},
    {"sceGnmGetPhysicalCounterFromVirtualized", "dewXw5roLs0", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmGetPhysicalCounterFromVirtualized)},
    {"sceGnmGetProtectionFaultTimeStamp", "fzJdEihTFV4", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmGetProtectionFaultTimeStamp)},
    {"sceGnmGetResourceBaseAddressAndSizeInBytes", "4PKnYXOhcx4", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmGetResourceBaseAddressAndSizeInBytes)},
    {"sceGnmGetResourceName", "O0S96YnD04U", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmGetResourceName)},
    {"sceGnmGetResourceShaderGuid", "UBv7FkVfzcQ", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmGetResourceShaderGuid)},
    {"sceGnmGetResourceType", "bdqdvIkLPIU", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmGetResourceType)},
    {"sceGnmGetResourceUserData", "UoBuWAhKk7U", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmGetResourceUserData)},
    {"sceGnmGetShaderProgramBaseAddress", "nEyFbYUloIM", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmGetShaderProgramBaseAddress)},
    {"sceGnmGetShaderStatus", "k7iGTvDQPLQ", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmGetShaderStatus)},
    {"sceGnmGetTheTessellationFactorRingBufferBaseAddress", "ln33zjBrfjk", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmGetTheTessellationFactorRingBufferBaseAddress)},
    {"sceGnmGpuPaDebugEnter", "QLdG7G-PBZo", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmGpuPaDebugEnter)},
    {"sceGnmGpuPaDebugLeave", "tVEdZe3wlbY", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmGpuPaDebugLeave)},
    {"sceGnmInsertDingDongMarker", "NfvOrNzy6sk", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmInsertDingDongMarker)},
    {"sceGnmInsertPopMarker", "7qZVNgEu+SY", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmInsertPopMarker)},
    {"sceGnmInsertPushColorMarker", "aPIZJTXC+cU", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmInsertPushColorMarker)},
    {"sceGnmInsertPushMarker", "W1Etj-jlW7Y", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmInsertPushMarker)},
    {"sceGnmInsertSetColorMarker", "aj3L-iaFmyk", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmInsertSetColorMarker)},
    {"sceGnmInsertSetMarker", "jiItzS6+22g", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmInsertSetMarker)},
    {"sceGnmInsertThreadTraceMarker", "URDgJcXhQOs", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmInsertThreadTraceMarker)},
    {"sceGnmInsertWaitFlipDone", "1qXLHIpROPE", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmInsertWaitFlipDone)},
    {"sceGnmIsCoredumpValid", "HRyNHoAjb6E", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmIsCoredumpValid)},
    {"sceGnmIsUserPaEnabled", "jg33rEKLfVs", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmIsUserPaEnabled)},
    {"sceGnmLogicalCuIndexToPhysicalCuIndex", "26PM5Mzl8zc", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmLogicalCuIndexToPhysicalCuIndex)},
    {"sceGnmLogicalCuMaskToPhysicalCuMask", "RU74kek-N0c", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmLogicalCuMaskToPhysicalCuMask)},
    {"sceGnmLogicalTcaUnitToPhysical", "Kl0Z3LH07QI", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmLogicalTcaUnitToPhysical)},
    {"sceGnmMapComputeQueue", "29oKvKXzEZo", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmMapComputeQueue)},
    {"sceGnmMapComputeQueueWithPriority", "A+uGq+3KFtQ", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmMapComputeQueueWithPriority)},
    {"sceGnmPaDisableFlipCallbacks", "+N+wrSYBLIw", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmPaDisableFlipCallbacks)},
    {"sceGnmPaEnableFlipCallbacks", "8WDA9RiXLaw", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmPaEnableFlipCallbacks)},
    {"sceGnmPaHeartbeat", "tNuT48mApTc", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmPaHeartbeat)},
    {"sceGnmQueryResourceRegistrationUserMemoryRequirements", "6IMbpR7nTzA", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmQueryResourceRegistrationUserMemoryRequirements)},
    {"sceGnmRaiseUserExceptionEvent", "+rJnw2e9O+0", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmRaiseUserExceptionEvent)},
    {"sceGnmRegisterGdsResource", "9Mv61HaMhfA", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmRegisterGdsResource)},
    {"sceGnmRegisterGnmLiveCallbackConfig", "t7-VbMosbR4", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmRegisterGnmLiveCallbackConfig)},
    {"sceGnmRegisterOwner", "ZFqKFl23aMc", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmRegisterOwner)},
    {"sceGnmRegisterResource", "nvEwfYAImTs", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmRegisterResource)},
    {"sceGnmRequestFlipAndSubmitDone", "gObODli-OH8", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmRequestFlipAndSubmitDone)},
    {"sceGnmRequestFlipAndSubmitDoneForWorkload", "6YRHhh5mHCs", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmRequestFlipAndSubmitDoneForWorkload)},
    {"sceGnmRequestMipStatsReportAndReset", "f85orjx7qts", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmRequestMipStatsReportAndReset)},
    {"sceGnmResetVgtControl", "MYRtYhojKdA", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmResetVgtControl)},
    {"sceGnmSdmaClose", "hS0MKPRdNr0", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSdmaClose)},
    {"sceGnmSdmaConstFill", "31G6PB2oRYQ", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSdmaConstFill)},
    {"sceGnmSdmaCopyLinear", "Lg2isla2XeQ", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSdmaCopyLinear)},
    {"sceGnmSdmaCopyTiled", "-Se2FY+UTsI", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSdmaCopyTiled)},
    {"sceGnmSdmaCopyWindow", "OlFgKnBsALE", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSdmaCopyWindow)},
    {"sceGnmSdmaFlush", "LQQN0SwQv8c", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSdmaFlush)},
    {"sceGnmSdmaGetMinCmdSize", "suUlSjWr7CE", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSdmaGetMinCmdSize)},
    {"sceGnmSdmaOpen", "5AtqyMgO7fM", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSdmaOpen)},
    {"sceGnmSetCsShader", "KXltnCwEJHQ", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSetCsShader)},
    {"sceGnmSetCsShaderWithModifier", "Kx-h-nWQJ8A", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSetCsShaderWithModifier)},
    {"sceGnmSetEmbeddedPsShader", "X9Omw9dwv5M", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSetEmbeddedPsShader)},
    {"sceGnmSetEmbeddedVsShader", "+AFvOEXrKJk", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSetEmbeddedVsShader)},
    {"sceGnmSetEsShader", "FUHG8sQ3R58", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSetEsShader)},
    {"sceGnmSetGsRingSizes", "jtkqXpAOY6w", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSetGsRingSizes)},
    {"sceGnmSetGsShader", "UJwNuMBcUAk", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSetGsShader)},
    {"sceGnmSetHsShader", "VJNjFtqiF5w", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSetHsShader)},
    {"sceGnmSetLsShader", "vckdzbQ46SI", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSetLsShader)},
    {"sceGnmSetPsShader", "bQVd5YzCal0", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSetPsShader)},
    {"sceGnmSetPsShader350", "5uFKckiJYRM", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSetPsShader350)},
    {"sceGnmSetResourceRegistrationUserMemory", "q-qhDxP67Hg", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSetResourceRegistrationUserMemory)},
    {"sceGnmSetResourceUserData", "K3BKBBYKUSE", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSetResourceUserData)},
    {"sceGnmSetSpiEnableSqCounters", "0O3xxFaiObw", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSetSpiEnableSqCounters)},
    {"sceGnmSetSpiEnableSqCountersForUnitInstance", "lN7Gk-p9u78", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSetSpiEnableSqCountersForUnitInstance)},
    {"sceGnmSetupMipStatsReport", "+xuDhxlWRPg", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSetupMipStatsReport)},
    {"sceGnmSetVgtControl", "cFCp0NX8wf0", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSetVgtControl)},
    {"sceGnmSetVsShader", "gAhCn6UiU4Y", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSetVsShader)},
    {"sceGnmSetWaveLimitMultiplier", "y+iI2lkX+qI", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSetWaveLimitMultiplier)},
    {"sceGnmSetWaveLimitMultipliers", "XiyzNZ9J4nQ", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSetWaveLimitMultipliers)},
    {"sceGnmSpmEndSpm", "kkn+iy-mhyg", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSpmEndSpm)},
    {"sceGnmSpmInit", "aqhuK2Mj4X4", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSpmInit)},
    {"sceGnmSpmInit2", "KHpZ9hJo1c0", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSpmInit2)},
    {"sceGnmSpmSetDelay", "QEsMC+M3yjE", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSpmSetDelay)},
    {"sceGnmSpmSetMuxRam", "hljMAxTLNF0", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSpmSetMuxRam)},
    {"sceGnmSpmSetMuxRam2", "bioGsp74SLM", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSpmSetMuxRam2)},
    {"sceGnmSpmSetSelectCounter", "cMWWYeqQQlM", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSpmSetSelectCounter)},
    {"sceGnmSpmSetSpmSelects", "-zJi8Vb4Du4", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSpmSetSpmSelects)},
    {"sceGnmSpmSetSpmSelects2", "xTsOqp-1bE4", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSpmSetSpmSelects2)},
    {"sceGnmSpmStartSpm", "AmmYLcJGTl0", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSpmStartSpm)},
    {"sceGnmSqttFini", "UHDiSFDxNao", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSqttFini)},
    {"sceGnmSqttFinishTrace", "a3tLC56vwug", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSqttFinishTrace)},
    {"sceGnmSqttGetBcInfo", "L-owl1dSKKg", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSqttGetBcInfo)},
    {"sceGnmSqttGetGpuClocks", "LQtzqghKQm4", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSqttGetGpuClocks)},
    {"sceGnmSqttGetHiWater", "wYN5mmv6Ya8", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSqttGetHiWater)},
    {"sceGnmSqttGetStatus", "9X4SkENMS0M", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSqttGetStatus)},
    {"sceGnmSqttGetTraceCounter", "lbMccQM2iqc", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSqttGetTraceCounter)},
    {"sceGnmSqttGetTraceWptr", "DYAC6JUeZvM", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSqttGetTraceWptr)},
    {"sceGnmSqttGetWrapCounts", "pS2tjBxzJr4", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSqttGetWrapCounts)},
    {"sceGnmSqttGetWrapCounts2", "rXV8az6X+fM", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSqttGetWrapCounts2)},
    {"sceGnmSqttGetWritebackLabels", "ARS+TNLopyk", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSqttGetWritebackLabels)},
    {"sceGnmSqttInit", "X6yCBYPP7HA", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSqttInit)},
    {"sceGnmSqttSelectMode", "2IJhUyK8moE", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSqttSelectMode)},
    {"sceGnmSqttSelectTarget", "QA5h6Gh3r60", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSqttSelectTarget)},
    {"sceGnmSqttSelectTokens", "F5XJY1XHa3Y", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSqttSelectTokens)},
    {"sceGnmSqttSetCuPerfMask", "wJtaTpNZfH4", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSqttSetCuPerfMask)},
    {"sceGnmSqttSetDceEventWrite", "kY4dsQh+SH4", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSqttSetDceEventWrite)},
    {"sceGnmSqttSetHiWater", "7XRH1CIfNpI", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSqttSetHiWater)},
    {"sceGnmSqttSetTraceBuffer2", "05YzC2r3hHo", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSqttSetTraceBuffer2)},
    {"sceGnmSqttSetTraceBuffers", "ASUric-2EnI", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSqttSetTraceBuffers)},
    {"sceGnmSqttSetUserData", "gPxYzPp2wlo", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSqttSetUserData)},
    {"sceGnmSqttSetUserdataTimer", "d-YcZX7SIQA", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSqttSetUserdataTimer)},
    {"sceGnmSqttStartTrace", "ru8cb4he6O8", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSqttStartTrace)},
    {"sceGnmSqttStopTrace", "gVuGo1nBnG8", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSqttStopTrace)},
    {"sceGnmSqttSwitchTraceBuffer", "OpyolX6RwS0", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSqttSwitchTraceBuffer)},
    {"sceGnmSqttSwitchTraceBuffer2", "dl5u5eGBgNk", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSqttSwitchTraceBuffer2)},
    {"sceGnmSqttWaitForEvent", "QLzOwOF0t+A", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSqttWaitForEvent)},
    {"sceGnmSubmitAndFlipCommandBuffers", "xbxNatawohc", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSubmitAndFlipCommandBuffers)},
    {"sceGnmSubmitAndFlipCommandBuffersForWorkload", "Ga6r7H6Y0RI", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSubmitAndFlipCommandBuffersForWorkload)},
    {"sceGnmSubmitCommandBuffers", "zwY0YV91TTI", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSubmitCommandBuffers)},
    {"sceGnmSubmitCommandBuffersForWorkload", "jRcI8VcgTz4", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSubmitCommandBuffersForWorkload)},
    {"sceGnmSubmitDone", "yvZ73uQUqrk", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmSubmitDone)},
    {"sceGnmUnmapComputeQueue", "ArSg-TGinhk", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmUnmapComputeQueue)},
    {"sceGnmUnregisterAllResourcesForOwner", "yhFCnaz5daw", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmUnregisterAllResourcesForOwner)},
    {"sceGnmUnregisterOwnerAndResources", "fhKwCVVj9nk", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmUnregisterOwnerAndResources)},
    {"sceGnmUnregisterResource", "k8EXkhIP+lM", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmUnregisterResource)},
    {"sceGnmUpdateGsShader", "nLM2i2+65hA", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmUpdateGsShader)},
    {"sceGnmUpdateHsShader", "GNlx+y7xPdE", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmUpdateHsShader)},
    {"sceGnmUpdatePsShader", "4MgRw-bVNQU", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmUpdatePsShader)},
    {"sceGnmUpdatePsShader350", "mLVL7N7BVBg", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmUpdatePsShader350)},
    {"sceGnmUpdateVsShader", "V31V01UiScY", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmUpdateVsShader)},
    {"sceGnmValidateCommandBuffers", "iCO804ZgzdA", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmValidateCommandBuffers)},
    {"sceGnmValidateDisableDiagnostics", "SXw4dZEkgpA", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmValidateDisableDiagnostics)},
    {"sceGnmValidateDisableDiagnostics2", "BgM3t3LvcNk", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmValidateDisableDiagnostics2)},
    {"sceGnmValidateDispatchCommandBuffers", "qGP74T5OWJc", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmValidateDispatchCommandBuffers)},
    {"sceGnmValidateDrawCommandBuffers", "hsZPf1lON7E", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmValidateDrawCommandBuffers)},
    {"sceGnmValidateGetDiagnosticInfo", "RX7XCNSaL6I", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmValidateGetDiagnosticInfo)},
    {"sceGnmValidateGetDiagnostics", "5SHGNwLXBV4", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmValidateGetDiagnostics)},
    {"sceGnmValidateGetVersion", "HzMN7ANqYEc", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmValidateGetVersion)},
    {"sceGnmValidateOnSubmitEnabled", "rTIV11nMQuM", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmValidateOnSubmitEnabled)},
    {"sceGnmValidateResetState", "MBMa6EFu4Ko", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmValidateResetState)},
    {"sceGnmValidationRegisterMemoryCheckCallback", "Q7t4VEYLafI", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceGnmValidationRegisterMemoryCheckCallback)},
    {"sceRazorCaptureCommandBuffersOnlyImmediate", "xeTLfxVIQO4", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceRazorCaptureCommandBuffersOnlyImmediate)},
    {"sceRazorCaptureCommandBuffersOnlySinceLastFlip", "9thMn+uB1is", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceRazorCaptureCommandBuffersOnlySinceLastFlip)},
    {"sceRazorCaptureImmediate", "u9YKpRRHe-M", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceRazorCaptureImmediate)},
    {"sceRazorCaptureSinceLastFlip", "4UFagYlfuAM", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceRazorCaptureSinceLastFlip)},
    {"sceRazorIsLoaded", "f33OrruQYbM", "libSceGnmDriver",
     reinterpret_cast<const void*>(&sceRazorIsLoaded)},
    {"Func_063D065A2D6359C3", "Bj0GWi1jWcM", "libSceGnmDriver",
     reinterpret_cast<const void*>(&Func_063D065A2D6359C3)},
    {"Func_0CABACAFB258429D", "DKusr7JYQp0", "libSceGnmDriver",
     reinterpret_cast<const void*>(&Func_0CABACAFB258429D)},
    {"Func_150CF336FC2E99A3", "FQzzNvwumaM", "libSceGnmDriver",
     reinterpret_cast<const void*>(&Func_150CF336FC2E99A3)},
    {"Func_17CA687F9EE52D49", "F8pof57lLUk", "libSceGnmDriver",
     reinterpret_cast<const void*>(&Func_17CA687F9EE52D49)},
    {"Func_1870B89F759C6B45", "GHC4n3Wca0U", "libSceGnmDriver",
     reinterpret_cast<const void*>(&Func_1870B89F759C6B45)},
    {"Func_26F9029EF68A955E", "JvkCnvaKlV4", "libSceGnmDriver",
     reinterpret_cast<const void*>(&Func_26F9029EF68A955E)},
    {"Func_301E3DBBAB092DB0", "MB49u6sJLbA", "libSceGnmDriver",
     reinterpret_cast<const void*>(&Func_301E3DBBAB092DB0)},
    {"Func_30BAFE172AF17FEF", "MLr+Fyrxf+8", "libSceGnmDriver",
     reinterpret_cast<const void*>(&Func_30BAFE172AF17FEF)},
    {"Func_3E6A3E8203D95317", "Pmo+ggPZUxc", "libSceGnmDriver",
     reinterpret_cast<const void*>(&Func_3E6A3E8203D95317)},
    {"Func_40FEEF0C6534C434", "QP7vDGU0xDQ", "libSceGnmDriver",
     reinterpret_cast<const void*>(&Func_40FEEF0C6534C434)},
    {"Func_416B9079DE4CBACE", "QWuQed5Mus4", "libSceGnmDriver",
     reinterpret_cast<const void*>(&Func_416B9079DE4CBACE)},
    {"Func_4774D83BB4DDBF9A", "R3TYO7Tdv5o", "libSceGnmDriver",
     reinterpret_cast<const void*>(&Func_4774D83BB4DDBF9A)},
    {"Func_50678F1CCEEB9A00", "UGePHM7rmgA", "libSceGnmDriver",
     reinterpret_cast<const void*>(&Func_50678F1CCEEB9A00)},
    {"Func_54A2EC5FA4C62413", "VKLsX6TGJBM", "libSceGnmDriver",
     reinterpret_cast<const void*>(&Func_54A2EC5FA4C62413)},
    {"Func_5A9C52C83138AE6B", "WpxSyDE4rms", "libSceGnmDriver",
     reinterpret_cast<const void*>(&Func_5A9C52C83138AE6B)},
    {"Func_5D22193A31EA1142", "XSIZOjHqEUI", "libSceGnmDriver",
     reinterpret_cast<const void*>(&Func_5D22193A31EA1142)},
    {"Func_725A36DEBB60948D", "clo23rtglI0", "libSceGnmDriver",
     reinterpret_cast<const void*>(&Func_725A36DEBB60948D)},
    {"Func_8021A502FA61B9BB", "gCGlAvphubs", "libSceGnmDriver",
     reinterpret_cast<const void*>(&Func_8021A502FA61B9BB)},
    {"Func_9D002FE0FA40F0E6", "nQAv4PpA8OY", "libSceGnmDriver",
     reinterpret_cast<const void*>(&Func_9D002FE0FA40F0E6)},
    {"Func_9D297F36A7028B71", "nSl-NqcCi3E", "libSceGnmDriver",
     reinterpret_cast<const void*>(&Func_9D297F36A7028B71)},
    {"Func_A2D7EC7A7BCF79B3", "otfsenvPebM", "libSceGnmDriver",
     reinterpret_cast<const void*>(&Func_A2D7EC7A7BCF79B3)},
    {"Func_AA12A3CB8990854A", "qhKjy4mQhUo", "libSceGnmDriver",
     reinterpret_cast<const void*>(&Func_AA12A3CB8990854A)},
    {"Func_ADC8DDC005020BC6", "rcjdwAUCC8Y", "libSceGnmDriver",
     reinterpret_cast<const void*>(&Func_ADC8DDC005020BC6)},
    {"Func_B0A8688B679CB42D", "sKhoi2ectC0", "libSceGnmDriver",
     reinterpret_cast<const void*>(&Func_B0A8688B679CB42D)},
    {"Func_B489020B5157A5FF", "tIkCC1FXpf8", "libSceGnmDriver",
     reinterpret_cast<const void*>(&Func_B489020B5157A5FF)},
    {"Func_BADE7B4C199140DD", "ut57TBmRQN0", "libSceGnmDriver",
     reinterpret_cast<const void*>(&Func_BADE7B4C199140DD)},
    {"Func_D1511B9DCFFB3DD9", "0VEbnc-7Pdk", "libSceGnmDriver",
     reinterpret_cast<const void*>(&Func_D1511B9DCFFB3DD9)},
    {"Func_D53446649B02E58E", "1TRGZJsC5Y4", "libSceGnmDriver",
     reinterpret_cast<const void*>(&Func_D53446649B02E58E)},
    {"Func_D8B6E8E28E1EF0A3", "2Lbo4o4e8KM", "libSceGnmDriver",
     reinterpret_cast<const void*>(&Func_D8B6E8E28E1EF0A3)},
    {"Func_D93D733A19DD7454", "2T1zOhnddFQ", "libSceGnmDriver",
     reinterpret_cast<const void*>(&Func_D93D733A19DD7454)},
    {"Func_DE995443BC2A8317", "3plUQ7wqgxc", "libSceGnmDriver",
     reinterpret_cast<const void*>(&Func_DE995443BC2A8317)},
    {"Func_DF6E9528150C23FF", "326VKBUMI-8", "libSceGnmDriver",
     reinterpret_cast<const void*>(&Func_DF6E9528150C23FF)},
    {"Func_ECB4C6BA41FE3350", "7LTGukH+M1A", "libSceGnmDriver",
     reinterpret_cast<const void*>(&Func_ECB4C6BA41FE3350)},
    {"sceGnmDebugModuleReset", "dqPBvjFVpTA", "libSceGnmDebugModuleReset",
     reinterpret_cast<const void*>(&sceGnmDebugModuleReset)},
    {"sceGnmDebugReset", "RNPAItiMLIg", "libSceGnmDebugReset",
     reinterpret_cast<const void*>(&sceGnmDebugReset)},
    {"Func_C4C328B7CF3B4171", "xMMot887QXE", "libSceGnmDebugReset",
     reinterpret_cast<const void*>(&Func_C4C328B7CF3B4171)},
    {"sceGnmDrawInitToDefaultContextStateInternalCommand", "pF1HQjbmQJ0", "libSceGnmDriverCompat",
     reinterpret_cast<const void*>(&sceGnmDrawInitToDefaultContextStateInternalCommand)},
    {"sceGnmDrawInitToDefaultContextStateInternalSize", "jajhf-Gi3AI", "libSceGnmDriverCompat",
     reinterpret_cast<const void*>(&sceGnmDrawInitToDefaultContextStateInternalSize)},
    {"sceGnmFindResources", "vbcR4Ken6AA", "libSceGnmDriverResourceRegistration",
     reinterpret_cast<const void*>(&sceGnmFindResources)},
    {"sceGnmGetResourceRegistrationBuffers", "eLQbNsKeTkU", "libSceGnmDriverResourceRegistration",
     reinterpret_cast<const void*>(&sceGnmGetResourceRegistrationBuffers)},
    {"sceGnmRegisterOwnerForSystem", "j6mSQs3UgaY", "libSceGnmDriverResourceRegistration",
     reinterpret_cast<const void*>(&sceGnmRegisterOwnerForSystem)},
    {"Func_1C43886B16EE5530", "HEOIaxbuVTA", "libSceGnmDriverResourceRegistration",
     reinterpret_cast<const void*>(&Func_1C43886B16EE5530)},
    {"Func_81037019ECCD0E01", "gQNwGezNDgE", "libSceGnmDriverResourceRegistration",
     reinterpret_cast<const void*>(&Func_81037019ECCD0E01)},
    {"Func_BFB41C057478F0BF", "v7QcBXR48L8", "libSceGnmDriverResourceRegistration",
     reinterpret_cast<const void*>(&Func_BFB41C057478F0BF)},
    {"Func_E51D44DB8151238C", "5R1E24FRI4w", "libSceGnmDriverResourceRegistration",
     reinterpret_cast<const void*>(&Func_E51D44DB8151238C)},
    {"Func_F916890425496553", "+RaJBCVJZVM", "libSceGnmDriverResourceRegistration",
     reinterpret_cast<const void*>(&Func_F916890425496553)},
    {"sceGnmGetGpuCoreClockFrequency", "Fwvh++m9IQI", "libSceGnmGetGpuCoreClockFrequency",
     reinterpret_cast<const void*>(&sceGnmGetGpuCoreClockFrequency)},
    {"Func_4774D83BB4DDBF9A", "R3TYO7Tdv5o", "libSceGnmWaitFreeSubmit",
     reinterpret_cast<const void*>(&Func_4774D83BB4DDBF9A)},
    {"Func_BADE7B4C199140DD", "ut57TBmRQN0", "libSceGnmWaitFreeSubmit",
     reinterpret_cast<const void*>(&Func_BADE7B4C199140DD)},
};
// Stops the build if the entry count drifts from 254, the number promised next to Exports() in
// gnmdriver.h. Adding or removing an export means changing this count and that comment together.
// Both listings of each of the three functions registered under two libraries count toward the
// 254.
static_assert(std::size(kExports) == 254);
} // namespace

// Hands back a read-only view of the whole table in registration order, without copying it. The
// table has static storage duration, so the span stays valid for the rest of the program and may
// be kept by the caller. Its const elements keep callers from changing any entry.
std::span<const ExportEntry> Exports() {
    // The const array converts implicitly to a dynamic-extent span covering all 254 entries, so
    // size() on the result equals the count checked by the static_assert.
    return kExports;
}

} // namespace Libraries::GnmDriver
