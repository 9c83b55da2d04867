# The layers, lowest first, and which layers the targets of each may link besides their own.
vsp_layer(platform)                           # platform/*: the user-mode platform layer
vsp_layer(kernel USES platform)               # driver/platform: the kernel substitute
vsp_layer(control)                            # vsplinkd's control-socket protocol and client
vsp_layer(driver USES control kernel platform)  # driver/port, link, tty, host
vsp_layer(tools USES control platform)        # trpnpupg's and vspreg's libraries
vsp_layer(preload)                            # tools/vsprun: runs inside foreign programs
vsp_layer(devsim)                             # the device-server simulator, the driver tests' far end
vsp_layer(manager USES platform)              # reaches vsplinkd only through programs and the hive
vsp_layer(converter)
vsp_layer(testbed USES converter)             # writes and plays the converter's recordings
vsp_layer(testing USES ALL)                   # what only tests, benchmarks and fuzz targets link
vsp_layer(program USES ALL)                   # programs, tests, benchmarks, fuzz targets
