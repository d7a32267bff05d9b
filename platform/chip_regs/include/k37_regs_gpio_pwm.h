/*
 * Addresses and bit fields for the chip's pads, GPIO in its three pin domains (HP, ULP and UULP),
 * the motor-control PWM and the quadrature decoder. The constexpr helpers turn a block base plus a
 * pin, slot or channel index into a register address. Callers use the matching _Pos and _Msk pairs
 * for read-modify-write of multi-bit fields, and single-bit constants directly. None of the
 * helpers check ranges, so callers keep indices within the counts given here.
 */
#pragma once
// Pads, GPIO of the three pin domains, motor-control PWM and the quadrature
// decoder: register addresses and fields.

#include <cstdint>

// ---------------------------------------------------------------------------
// EGPIO blocks (HP at 0x46130000, ULP at 0x2404C000): 16 bytes per pin, then
// the interrupt slots at +0x1200, 8 bytes each.
inline constexpr uint32_t EGPIO_BASE = 0x46130000u;
inline constexpr uint32_t ULP_EGPIO_BASE = 0x2404C000u;
// Per-pin words start at the block base, so pin indices stay below 0x120 (288): 16 × 288 = 0x1200
// is where the interrupt slots begin.
inline constexpr uint32_t EGPIO_PIN_STRIDE = 0x10u;
inline constexpr uint32_t EGPIO_INTR_BASE = 0x1200u;
inline constexpr uint32_t EGPIO_INTR_STRIDE = 0x08u;
inline constexpr uint32_t EGPIO_INTR_SLOTS = 8u;

inline constexpr uint32_t GPIO_CONFIG_REG_OFFSET = 0x00u;
inline constexpr uint32_t BIT_LOAD_REG_OFFSET = 0x04u;
inline constexpr uint32_t GPIO_INTR_CTRL_OFFSET = 0x00u;
inline constexpr uint32_t GPIO_INTR_STATUS_OFFSET = 0x04u;

// Example: GPIO_CONFIG_REG(EGPIO_BASE, 3) = 0x46130000 + 0x30 = 0x46130030, and BIT_LOAD_REG for
// the same pin is 0x46130034.
constexpr uint32_t GPIO_CONFIG_REG(uint32_t block, uint32_t pin) {
    return block + EGPIO_PIN_STRIDE * pin + GPIO_CONFIG_REG_OFFSET;
}
constexpr uint32_t BIT_LOAD_REG(uint32_t block, uint32_t pin) {
    return block + EGPIO_PIN_STRIDE * pin + BIT_LOAD_REG_OFFSET;
}
// Slots run from 0 to EGPIO_INTR_SLOTS - 1. Slot 2 gives block + 0x1200 + 0x10 = block + 0x1210
// for control and block + 0x1214 for status.
constexpr uint32_t GPIO_INTR_CTRL(uint32_t block, uint32_t slot) {
    return block + EGPIO_INTR_BASE + EGPIO_INTR_STRIDE * slot + GPIO_INTR_CTRL_OFFSET;
}
constexpr uint32_t GPIO_INTR_STATUS(uint32_t block, uint32_t slot) {
    return block + EGPIO_INTR_BASE + EGPIO_INTR_STRIDE * slot + GPIO_INTR_STATUS_OFFSET;
}

// GPIO_CONFIG_REG
inline constexpr uint32_t GPIO_CONFIG_DIRECTION = 1u << 0; // 1 = input
// A 4-bit field in bits 2-5, so it holds values 0-15.
inline constexpr uint32_t GPIO_CONFIG_MODE_Pos = 2u;
inline constexpr uint32_t GPIO_CONFIG_MODE_Msk = 0xFu << GPIO_CONFIG_MODE_Pos;
// BIT_LOAD_REG
inline constexpr uint32_t BIT_LOAD = 1u << 0;
// GPIO_INTR_CTRL
inline constexpr uint32_t RISE_EDGE_ENABLE = 1u << 2;
inline constexpr uint32_t FALL_EDGE_ENABLE = 1u << 3;
// The pin field is 4 bits (0-15) and the port field is 2 bits (0-3). Both are shifted into the
// control word with their _Pos value.
inline constexpr uint32_t PIN_NUMBER_Pos = 8u;
inline constexpr uint32_t PIN_NUMBER_Msk = 0xFu << PIN_NUMBER_Pos;
inline constexpr uint32_t PORT_NUMBER_Pos = 12u;
inline constexpr uint32_t PORT_NUMBER_Msk = 0x3u << PORT_NUMBER_Pos;
// GPIO_INTR_STATUS (status bits write 1 to clear)
inline constexpr uint32_t INTERRUPT_STATUS = 1u << 0;
inline constexpr uint32_t RISE_EDGE_STATUS = 1u << 1;
inline constexpr uint32_t FALL_EDGE_STATUS = 1u << 2;
// MASK_SET and MASK_CLEAR share the status word but are not status bits, so they stay out of
// GPIO_INTR_STATUS_ALL.
inline constexpr uint32_t MASK_SET = 1u << 3;
inline constexpr uint32_t MASK_CLEAR = 1u << 4;
// Equals 0x7. Writing it clears all three status bits at once without touching bits 3 and 4.
inline constexpr uint32_t GPIO_INTR_STATUS_ALL = INTERRUPT_STATUS | RISE_EDGE_STATUS | FALL_EDGE_STATUS;

// ---------------------------------------------------------------------------
// HP pads: one PAD_CONFIG_REG word per pin.
inline constexpr uint32_t PAD_CONFIG_REG_BASE = 0x46004000u;
// Example: pin 10 gives 0x46004000 + 40 = 0x46004028.
constexpr uint32_t PAD_CONFIG_REG(uint32_t pin) {
    return PAD_CONFIG_REG_BASE + 4u * pin;
}
inline constexpr uint32_t PADCONFIG_E1_E2_Pos = 0u;
inline constexpr uint32_t PADCONFIG_E1_E2_Msk = 0x3u << PADCONFIG_E1_E2_Pos;
inline constexpr uint32_t PADCONFIG_REN = 1u << 4;
inline constexpr uint32_t PADCONFIG_SR_Pos = 5u;
inline constexpr uint32_t PADCONFIG_SR_Msk = 1u << PADCONFIG_SR_Pos;
inline constexpr uint32_t PADCONFIG_P1_P2_Pos = 6u;
inline constexpr uint32_t PADCONFIG_P1_P2_Msk = 0x3u << PADCONFIG_P1_P2_Pos;

// ULP pads: groups of four pins share drive, slew rate and pull.
inline constexpr uint32_t ULP_PAD_CONFIG_REG0 = 0x2404A000u; // pins 0-3 (bits 0-7), 4-7 (bits 8-15)
inline constexpr uint32_t ULP_PAD_CONFIG_REG1 = 0x2404A004u; // pins 8-11 (bits 0-7)
inline constexpr uint32_t ULP_PAD_CONFIG_REG2 = 0x2404A008u; // receiver enable, bit per pin
inline constexpr uint32_t ULP_PAD_E1_E2_Pos = 0u;            // within a group
inline constexpr uint32_t ULP_PAD_E1_E2_Msk = 0x3u << ULP_PAD_E1_E2_Pos;
inline constexpr uint32_t ULP_PAD_SR_Pos = 5u;
inline constexpr uint32_t ULP_PAD_SR_Msk = 1u << ULP_PAD_SR_Pos;
inline constexpr uint32_t ULP_PAD_P1_P2_Pos = 6u;
inline constexpr uint32_t ULP_PAD_P1_P2_Msk = 0x3u << ULP_PAD_P1_P2_Pos;
// Equals 0xE3 (drive 0x03, slew 0x20, pull 0xC0). The same layout applies to each group of four
// pins.
inline constexpr uint32_t ULP_PAD_GROUP_Msk = ULP_PAD_E1_E2_Msk | ULP_PAD_SR_Msk | ULP_PAD_P1_P2_Msk;
// The group for pins 4-7 uses this mask shifted by 8 in REG0 (0xE300). Pins 0-3 use it unshifted,
// as do pins 8-11 in REG1.
inline constexpr uint32_t ULP_PAD_GROUP1_SHIFT = 8u; // pins 4-7 in REG0

// UULP pins: one NPSS_GPIO_CTRLS word per pin.
inline constexpr uint32_t NPSS_GPIO_CTRLS_BASE = 0x2404861Cu;
inline constexpr uint32_t NPSS_GPIO_COUNT = 5u;
// Valid for pins 0 to NPSS_GPIO_COUNT - 1. Pin 4 gives 0x2404861C + 16 = 0x2404862C.
constexpr uint32_t NPSS_GPIO_CTRLS(uint32_t pin) {
    return NPSS_GPIO_CTRLS_BASE + 4u * pin;
}
inline constexpr uint32_t NPSS_GPIO_MODE_Pos = 0u;
inline constexpr uint32_t NPSS_GPIO_MODE_Msk = 0x7u << NPSS_GPIO_MODE_Pos;
inline constexpr uint32_t NPSS_GPIO_REN = 1u << 3;
inline constexpr uint32_t NPSS_GPIO_OEN = 1u << 4; // 1 = output off
inline constexpr uint32_t NPSS_GPIO_OUT = 1u << 5;

// Always-on interrupt block; UULP pin n is bit n + 1 of the first four words.
inline constexpr uint32_t NPSS_INTR_BASE = 0x12080000u;
inline constexpr uint32_t NPSS_INTR_MASK_SET_REG = NPSS_INTR_BASE + 0x00u;
inline constexpr uint32_t NPSS_INTR_MASK_CLR_REG = NPSS_INTR_BASE + 0x04u;
inline constexpr uint32_t NPSS_INTR_CLEAR_REG = NPSS_INTR_BASE + 0x08u;
inline constexpr uint32_t NPSS_INTR_STATUS_REG = NPSS_INTR_BASE + 0x0Cu;
// For UULP pin 2, a rising edge shows in bit 2 and a falling edge in bit 10.
inline constexpr uint32_t NPSS_GPIO_INTR_EDGE_REG = NPSS_INTR_BASE + 0x10u; // bit n rise, n + 8 fall
inline constexpr uint32_t NPSS_GPIO_INTR_LEVEL_REG = NPSS_INTR_BASE + 0x14u; // input level, bit n
// The bit is shifted up by one, so pin 0 maps to 0x2 and pin 4 to 0x20. Bit 0 of these words
// belongs to no UULP pin.
constexpr uint32_t NPSS_INTR_BIT(uint32_t uulp_pin) {
    return 1u << (uulp_pin + 1u);
}

// ULP-on-SoC routing in the ULPCLK block.
inline constexpr uint32_t ULP_SOC_GPIO_MODE_REG_BASE = 0x24041460u;
inline constexpr uint32_t ULP_SOC_GPIO_COUNT = 12u;
// Twelve words, from 0x24041460 for pin 0 to 0x2404148C for pin 11. Each holds a 3-bit mode in its
// low bits.
constexpr uint32_t ULP_SOC_GPIO_MODE_REG(uint32_t pin) {
    return ULP_SOC_GPIO_MODE_REG_BASE + 4u * pin;
}
inline constexpr uint32_t ULP_SOC_GPIO_MODE_Msk = 0x7u;

// Pad selection between the chip's subsystems, written once at start.
inline constexpr uint32_t PAD_SELECTION_REG0 = 0x41300610u;
inline constexpr uint32_t PAD_SELECTION_REG2 = 0x41300618u;
// These are fixed words written whole, not built from fields.
inline constexpr uint32_t PAD_SELECTION_REG0_VALUE = 0x003FFDFEu;
inline constexpr uint32_t PAD_SELECTION_REG2_VALUE = 0x00000FCEu;

// ---------------------------------------------------------------------------
// Motor-control PWM.
inline constexpr uint32_t MCPWM_BASE = 0x47070000u;
inline constexpr uint32_t PWM_TIME_PRD_CTRL_REG_CH0 = MCPWM_BASE + 0x034u;
inline constexpr uint32_t PWM_DUTYCYCLE_CTRL_SET_REG = MCPWM_BASE + 0x050u;
inline constexpr uint32_t PWM_DUTYCYCLE_CTRL_RESET_REG = MCPWM_BASE + 0x054u;
inline constexpr uint32_t PWM_DUTYCYCLE_REG_WR_VALUE_BASE = MCPWM_BASE + 0x058u;
inline constexpr uint32_t PWM_TIME_PRD_CTRL_REG_CH2 = MCPWM_BASE + 0x124u;
inline constexpr uint32_t PWM_TIME_PRD_CTRL_REG_CH3 = MCPWM_BASE + 0x13Cu;
inline constexpr uint32_t PWM_TIME_PRD_COMMON_REG = MCPWM_BASE + 0x148u;
inline constexpr uint32_t MCPWM_CHANNELS = 4u;
// Channels run from 0 to MCPWM_CHANNELS - 1. Channel 3 gives 0x47070058 + 12 = 0x47070064.
constexpr uint32_t PWM_DUTYCYCLE_REG_WR_VALUE(uint32_t channel) {
    return PWM_DUTYCYCLE_REG_WR_VALUE_BASE + 4u * channel;
}
// One bit per channel, four channels.
inline constexpr uint32_t IMDT_DUTYCYCLE_UPDATE_EN_Msk = 0xFu;
// Duty-cycle values occupy the low 16 bits of each channel's write-value word.
inline constexpr uint32_t PWM_DUTYCYCLE_Msk = 0xFFFFu;
// These two constants are the same bit 0 but belong to different registers: the per-channel period
// control and PWM_TIME_PRD_COMMON_REG respectively.
inline constexpr uint32_t PWM_TIME_PRD_CNTR_RST_FRM_REG = 1u << 0;
inline constexpr uint32_t PWM_TIME_PRD_USE_0TH_TIMER_ONLY = 1u << 0;

// ---------------------------------------------------------------------------
// Quadrature encoder interface.
inline constexpr uint32_t QEI_BASE = 0x47060000u;
inline constexpr uint32_t QEI_CTRL_REG_SET = QEI_BASE + 0x04u;
inline constexpr uint32_t QEI_CTRL_REG_RESET = QEI_BASE + 0x08u;
inline constexpr uint32_t QEI_CNTLR_INIT_REG = QEI_BASE + 0x0Cu;
inline constexpr uint32_t QEI_POSITION_CNT_REG = QEI_BASE + 0x18u;
inline constexpr uint32_t QEI_INTR_STS_REG = QEI_BASE + 0x28u;
inline constexpr uint32_t QEI_INTR_ACK_REG = QEI_BASE + 0x2Cu;
inline constexpr uint32_t QEI_INTR_MASK_REG = QEI_BASE + 0x30u;
inline constexpr uint32_t QEI_INTR_UNMASK_REg = QEI_BASE + 0x34u;
inline constexpr uint32_t QEI_CLK_FREQ_REG = QEI_BASE + 0x38u;
inline constexpr uint32_t QEI_DELTA_TIME_REG = QEI_BASE + 0x3Cu;
inline constexpr uint32_t QEI_VELOCITY_REG = QEI_BASE + 0x44u;
inline constexpr uint32_t QEI_POSITION_MATCH_REG = QEI_BASE + 0x4Cu;

// A bit of the QEI control word, set and cleared through QEI_CTRL_REG_SET and QEI_CTRL_REG_RESET.
inline constexpr uint32_t START_VELOCITY_CNTR = 1u << 11;
// The encoding mode is a 2-bit field in bits 0-1 of the control word.
inline constexpr uint32_t QEI_ENCODING_MODE_Pos = 0u;
inline constexpr uint32_t QEI_ENCODING_MODE_Msk = 0x3u;
// The position count is read as its low 16 bits.
inline constexpr uint32_t QEI_POSITION_CNT_Msk = 0xFFFFu;

// Interrupt bits, same in status, acknowledge, mask and unmask.
inline constexpr uint32_t QEI_INTR_POS_CNT_RESET = 0x01u;
inline constexpr uint32_t QEI_INTR_VELOCITY_LESS = 0x08u;
inline constexpr uint32_t QEI_INTR_POS_MATCH = 0x10u;
inline constexpr uint32_t QEI_INTR_VELOCITY_OVER = 0x20u;
