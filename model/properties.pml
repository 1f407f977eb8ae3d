/*
 * The properties of the high-voltage gate, one LTL formula each, over ghost flags that
 * gate.pml sets where the situation arises. model/README.md says each in plain words and
 * names the test of the program that drives the same situation on the simulator.
 *
 * tools/check-model runs every one: a formula with an eventually (<>) is searched for
 * acceptance cycles (pan -a), the others for a reachable violation. The world acts only
 * when the dialog's thread hands it the turn, and the thread's loops give way to what falls
 * due, so no fairness assumption is needed.
 *
 * A "seeded:" line names the faults (-D switches of gate.pml) that must each make spin
 * report a violation of the property that follows it; tools/check-model checks that too.
 */

/* The enables are never high through a whole tick after a poll saw the interlock open, and
   rise only while the last poll saw it closed; the monitor timer runs whenever the dialog
   is idle, so that the polls go on.
   seeded: FAULT_NO_POLL_HVOFF */
ltl interlock_poll { [] (!bad_interlock && !bad_monitor) }

/* The enables rise only on the operator's Yes, or on a command of a client that was
   permitted when its turn came. */
ltl switch_on_authority { [] !bad_auth }

/* Once a stop is asked for, the enables are low before the dialog's thread waits for
   anything again: within the stretch of handler it is in, which is bounded.
   seeded: FAULT_PAUSE_IGNORES_STOP */
ltl stop_switches_off { [] !bad_stoplate }

/* Nothing asked for before a stop raises the enables once the dialog's thread has taken the
   stop up.
   seeded: FAULT_NO_VOIDING FAULT_TANGO_STAMPED_AT_READ */
ltl stop_voids_earlier { [] !bad_void }

/* After the permission is withdrawn, only the command already running acts.
   seeded: FAULT_NO_RECHECK */
ltl withdrawal { [] !bad_withdraw }

/* An exposure's deadline is followed by the enables low: its action runs while the program
   runs, and once it has run the enables are low before the dialog's thread waits again. */
ltl deadline_switches_off {
    [] !bad_deadline && [] (deadlineDue -> <> (!enables || life != RUNNING))
}

/* A stop drops an armed timer: no OUTPut ON after a stop uses a timer armed before it. */
ltl stop_drops_armed_timer { [] !bad_armed }

/* A dead or silent program with the enables high is followed by the guardian's switch-off.
   seeded: FAULT_NO_GUARDIAN_TIMEOUT */
ltl guardian_switches_off { [] ((life != RUNNING && enables) -> <> !enables) }

/* The guardian never writes while the program runs, and so beats. */
ltl guardian_quiet_while_beating { [] !bad_gwrite }

/* No automatic switch-on after an interlock trip: nothing asked for before a poll saw the
   interlock open raises the enables after it.
   seeded: FAULT_TRIP_VOIDS_NOTHING */
ltl no_switch_on_after_trip { [] !bad_trip }

/* HV ON is usable only after four polls in a row saw the interlock closed, whatever made it
   usable: the poll's release, the end of HV OFF's sequence (HV OFF, a stop), the end of a
   setpoint application. Checked wherever the dialog's thread waits, where it could be used.
   seeded: FAULT_HVOFF_RELEASES_HV_ON FAULT_COUNTDOWN_AFTER_HVOFF */
ltl ready_after_four_polls { [] !bad_early }

/* A pre-warning during which a stop was counted never ends with the enables high: not the
   operator's (F12, HV OFF, a care window's Stop), nor a client's ABORt the server's thread
   has counted but the dialog's thread not yet taken up, nor the interlock's opening.
   seeded: FAULT_PREWARNING_IGNORES_STOPS */
ltl prewarning_called_off { [] !bad_prewarning }

/* While the interlock stays closed and the program runs, HV ON becomes usable (READY)
   unless the high voltage is on. */
ltl ready_reached { [] ([] (interlock && life == RUNNING) -> <> (hvOnBtn || hvOn)) }

/* kV x uA never exceeds the power cap at any write to the setpoint converter.
   seeded: FAULT_KV_FIRST */
ltl power_cap { [] !bad_power }

/* No deadlock: while the program runs, the polls go on for ever; the thread never blocks
   but where it waits for events, and no queue of the model overflows (assertions). */
ltl no_deadlock { [] <> (polled || life != RUNNING) }
