/* Gathers the firmware library's (and its IP stack's) initialised and zeroed data into one range,
 * so a simulated reset can put it back as the reset handler would. */
SECTIONS
{
  .fw_state : ALIGN(64)
  {
    __fw_state_start = .;
    *libfirmware.a:*(.data .data.* .bss .bss.* COMMON)
    *liblwip.a:*(.data .data.* .bss .bss.* COMMON)
    . = ALIGN(64);
    __fw_state_end = .;
  }
}
INSERT AFTER .bss;
