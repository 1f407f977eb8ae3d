/*
 * The high-voltage gate of RavlenCtrl, as spin checks it.
 *
 * Who may raise the two enable lines of the supply, who drops them, and in which order
 * things happen: the dialog's thread with its handlers, its pauses and the HV ON question
 * (both keep delivering events); the interlock poll; the stop and its generation; the
 * remote interface's clients and its server thread; the timed exposure; conditioning; the
 * program's life and the guardian that watches it from ravlen-usb. Each part names the code
 * it stands for; model/README.md says what is left out and why.
 *
 * Two processes, taking turns. The dialog's thread (Dialog) runs its handlers as straight
 * stretches; the world (World: the interlock, the operator, clients and the server's
 * thread, the passing of time) acts only where the thread waits in its event loop: idle, in
 * a pause, in the question. Nothing of the world is read between those points except the
 * port, which the poll reads once, the permission, which only the dialog's thread changes,
 * and the generation, which the server's thread also counts for an ABORt but the dialog's
 * thread reads only at the gate: so the world acting there is every interleaving that can
 * differ, and spin explores no orders that cannot.
 *
 * Small on purpose, so that the search is exhaustive:
 * - time is abstract: a step of the clock is about one monitor tick; the exposure's
 *   deadline and the guardian's time-out count such steps. Time passes only while the thread
 *   waits, or once it no longer runs: a stretch of a handler without a pause is a few
 *   bounded transfers, far shorter than a tick or the guardian's time-out (usb/guardian.h).
 * - the world acts at most BUDGET times in all: the operator's input, a client's command,
 *   the interlock opening or closing. The program's own events (ticks, the deadline, the
 *   steps of a conditioning run, the operator's answer to a question) are not counted.
 * - setpoints are 1 or 2 units of kV and uA with a power cap of 2 units, enough for the
 *   order of the converter writes to matter.
 * - the program is connected and its serial engine on; failures of the device, the
 *   connection sequence and the end by Exit are left out (their own tests cover them).
 *
 * printf lines are the readable sequence of events of a counterexample (spin -t prints
 * them; the search does not run them).
 *
 * Seeded faults, each a -D switch named in properties.pml beside the property it must break
 * (model/README.md): FAULT_NO_VOIDING, FAULT_NO_POLL_HVOFF, FAULT_NO_GUARDIAN_TIMEOUT,
 * FAULT_PAUSE_IGNORES_STOP, FAULT_NO_RECHECK, FAULT_KV_FIRST, FAULT_TRIP_VOIDS_NOTHING,
 * FAULT_TANGO_STAMPED_AT_READ, FAULT_HVOFF_RELEASES_HV_ON, FAULT_COUNTDOWN_AFTER_HVOFF and
 * FAULT_PREWARNING_IGNORES_STOPS.
 */

#ifndef BUDGET
#define BUDGET 3
#endif

/* The power cap in the model's units (control/limit_set.cpp, setpointPowerLimitMw). */
#define LIMIT 2
/* The guardian's time-out in clock steps (usb/guardian.h, kHangTimeoutMs). */
#define TIMEOUT 2
/* restoredCountdown after a poll that saw the interlock open (app/process_state.h). */
#define COUNTDOWN 3
/* The pre-warning's seconds where the program runs with one (--pre-warning): each second a
   pause and a tick, so that one already holds every way it can be called off. */
#ifndef PREWARNING
#define PREWARNING 1
#endif

mtype = {
    /* the operator's input, to any window of the program */
    E_HVON, E_HVOFF, E_SET, E_ALLOW, E_EXPSTART, E_CONDSTART, E_STOP,
    /* a client's commands: OUTPut ON, OUTPut OFF, APPLy, OUTPut:TIMer, ABORt */
    C_ON, C_OFF, C_APPL, C_TIM, C_ABOR,
    /* posted from the server's thread to the dialog's (RemoteControl::Act, ::Abort) */
    P_ACT, P_ABORT,
    /* work queued by RunWhenIdle: a client's command, an exposure's start (Begin), a
       conditioning step, a conditioning run's switch-off (SwitchOffWhenIdle) */
    W_REMOTE, W_EXP, W_COND, W_CONDOFF
};

/* What a click runs (ClickControl). */
#define K_NONE 0
#define K_HVON 1
#define K_HVOFF 2
#define K_SET 3

/* Whose the click is, for what follows once it has returned. */
#define O_NONE 0
#define O_EXP 1
#define O_COND 2
#define O_DEADLINE 3

/* The HV ON question's answer, and who gave it. */
#define ANS_NONE 0
#define ANS_YES 1
#define ANS_NO 2
#define BY_NONE 0
#define BY_OPERATOR 1
#define BY_PRESET 2

/* The program's life. */
#define RUNNING 0
#define HUNG 1
#define DEAD 2

/* TimedExposure: nothing, m_starting, m_running. */
#define X_IDLE 0
#define X_STARTING 1
#define X_RUNNING 2

/* ConditioningRunner::State. */
#define CS_IDLE 0
#define CS_QUEUED 1
#define CS_APPLYING 2
#define CS_HOLDING 3

/* ---- The board ---------------------------------------------------------------------- */
bit enables;        /* both enable lines high (board/streams.h, HvEnableStream) */
byte kvDac, uaDac;  /* the setpoint converter's channels (WriteHvDac, WriteUaDac) */
bit interlock = 1;  /* the interlock loop as it is, read by the port poll */

/* ---- The dialog (app/tube_control_dlg.h) ---------------------------------------------- */
bit lastClosed = 1;   /* lastInterlockClosed */
byte countdown;       /* restoredCountdown */
bit hvOn;             /* m_hvOn */
bit mayBeOn;          /* m_hvEnables == HvEnables::MayBeOn: what the heartbeat says */
bit hvOnBtn = 1;      /* HV ON usable (enabled and shown) */
bit released = 1;     /* hvOnReleased: the poll has let HV ON be used again */
bit hvOffBtn = 1;     /* HV OFF usable */
bit setBtn;           /* "Set High Voltage and Current" usable */
byte kvEdit = 1, uaEdit = 1;
bit timerRunning = 1; /* the monitor timer */
bit tickDue;          /* a tick fell due; held while a handler runs, at most one */
bit allowed = 1;      /* the window menu's "Allow Remote Control" */
byte prewarning;      /* preWarningSeconds: 0 or PREWARNING, chosen as the program starts */
byte warnLeft;        /* the seconds of the pre-warning still to count */
byte warnGen;         /* the generation the pre-warning began in */
bit warnOff;          /* the pre-warning gave up: nothing goes on */

/* ---- The stop (platform/dialog_window.cpp) -------------------------------------------- */
byte gen;          /* the stop generation: counted up by every RequestStop */
bit stopPending;   /* g_stopPending */
bit stopping;      /* g_stopping: OnStop runs */
byte stopsTaken;   /* g_stopsTaken */
bit unwind;        /* StopUnwind on its way to the Dispatch that catches it */

/* ---- The dialog's thread --------------------------------------------------------------- */
bit inBox;         /* the HV ON question is open (g_innerLoops) */
byte offStep;      /* where HV OFF's sequence is */
byte boxAnswer;

/* ---- The timed exposure (care/timed_exposure.cpp) ------------------------------------- */
byte expState;
bit expEnding;     /* m_endingAtZero */
byte expLeft;      /* clock steps to the deadline */
bit deadlineDue;   /* the deadline timer fired and waits for the dialog's thread */
bit armed;         /* m_armedUs: OUTPut:TIMer armed the next OUTPut ON */
byte armGen;       /* the generation the arming carried */
byte armAsk;       /* ghost: the stops asked for before the arming */

/* ---- Conditioning (care/conditioning_runner.cpp): steps (1,1) then (2,1) --------------- */
byte condState;
byte condIdx;      /* m_index */
bit condSwitched;  /* m_switchedOn */
bit condBacked;    /* a step back was taken: the next instability ends the run */
byte condStops;    /* m_stopsAtStart */
byte cKv, cUa;     /* m_appliedKv, m_appliedUa */

/* ---- The program's life and the guardian (usb/guardian.cpp, platform/guardian_link.*) */
byte life = RUNNING;
bit gBeat;         /* the guardian's view: the last beat said "beat 1" */
byte silentAge;    /* clock steps since the program last beat */
bit switchedOff;   /* the guardian wrote its switch-off */

/* ---- The world's budget ---------------------------------------------------------------- */
byte budget = BUDGET;

/* ---- Ghosts: what the properties read ------------------------------------------------- */
byte stops;           /* stops asked for so far, counted where the program counts them */
byte stopsSeen;       /* of those, the ones the dialog's thread has taken up (RequestStop) */
byte trips;           /* polls that saw the interlock open after it was closed */
byte closedPolls = 4; /* consecutive polls that saw it closed (up to 4 counted) */
bit owedStop;         /* a stop was asked for with the enables high; they are not low yet */
bit owedDeadline;     /* the deadline's action ran with the enables high; not low yet */
bit polled;           /* a poll ran since the thread last waited */
bit bad_interlock, bad_monitor, bad_auth, bad_stoplate, bad_void, bad_withdraw, bad_deadline;
bit bad_armed, bad_gwrite, bad_trip, bad_power, bad_early, bad_prewarning;

/* The operator's input waiting for the dialog's thread: event, argument (kV*4+uA). */
chan ui = [1] of { mtype, byte };
/* Input held during a pause: event, argument, the generation it arrived in, and the ghost
   counts of stops and trips when it was asked for. */
chan held = [BUDGET] of { mtype, byte, byte, byte, byte };
/* A client's lines not yet read by the server's thread: command, argument, the generation
   a Tango job was queued in (its SYSTem:STOP:SINCe), ghosts, and whether it came through the
   Tango server. */
chan wire = [BUDGET] of { mtype, byte, byte, byte, byte, bit };
/* m_line->Post from the server's thread: kind, command, argument, generation, ghosts. */
chan line = [BUDGET] of { mtype, mtype, byte, byte, byte, byte };
/* m_idleWork (RunWhenIdle): kind, command, argument, generation, ghosts. */
chan work = [4] of { mtype, mtype, byte, byte, byte, byte };

/* The one gate: a request is current when no stop was asked for since it arrived. The
   seeded fault takes the voiding away: everything counts as current. */
#ifdef FAULT_NO_VOIDING
#define CURRENT(g) (true)
#else
#define CURRENT(g) ((g) == gen)
#endif

/* The stop ends a pause at once (StopControl::EndPauseNow, TakeInPause). */
#ifdef FAULT_PAUSE_IGNORES_STOP
#define STOP_ENDS_PAUSE (false)
#else
#define STOP_ENDS_PAUSE (stopPending && !stopping)
#endif

/* The permission as RemoteControl::Run asks it again when a command's turn comes. */
#ifdef FAULT_NO_RECHECK
#define PERMITTED (true)
#else
#define PERMITTED (allowed)
#endif

/* The dialog's thread runs atomically from one point where it waits to the next: spin stores
   no state in between, since nothing outside the thread can see one. Where it waits it
   hands the turn to World and takes it back, and there spin stores states: PASS only that,
   ACT with one action of the world (offered only when it can act). `where` says what the
   thread waits in, for what may happen meanwhile. */
#define W_IDLE 0
#define W_PAUSE 1
#define W_BOX 2
bit turn, mustAct;
byte where;
#define PASS(w) where = w; turn = 1; (turn == 0)
#define ACT(w) where = w; mustAct = 1; turn = 1; (turn == 0)

/* Nothing waits for the thread where it is: in a pause, input and posts; in the question,
   also a tick; when idle, anything. */
#define PAUSE_QUIET (len(ui) == 0 && len(line) == 0 && !deadlineDue)
#define BOX_QUIET (PAUSE_QUIET && !(tickDue && timerRunning))
#define IDLE_QUIET (BOX_QUIET && len(work) == 0 && len(held) == 0)
#define QUIET(w) ((w == W_IDLE && IDLE_QUIET) || (w == W_PAUSE && PAUSE_QUIET) || \
                  (w == W_BOX && BOX_QUIET))
/* The clock can move something on; the world can act at all. */
#define CLOCK_CAN_STEP(w) (((timerRunning && !tickDue) || (expState == X_RUNNING && expLeft > 0)) && QUIET(w))
#define WORLD_CAN_ACT(w) (budget > 0 || (len(wire) > 0 && len(line) < BUDGET) || CLOCK_CAN_STEP(w))

/* A stretch of a handler that a stop cut short is skipped (the C++ throws StopUnwind). */
#define CUT if :: unwind -> skip :: else ->
#define ENDCUT fi

/* Scratch of the dialog's thread: written before read within one atomic stretch, so no
   stored state needs them. */
hidden mtype ev, wk, wc, dk, dc, pk, pc, bev, pev, sc;
hidden byte arg, wa, ws, wq, wt, da, ds, dq, dt, pa, ps, pq, pt, barg, parg, hs, hq, ht;
hidden byte sa, ss, sq, st, sg, ans;
hidden byte raised, seen, stango;

/* ======================================================================================== */
/* The world, acting where the dialog's thread waits                                        */
/* ======================================================================================== */

/* The operator: the main window's buttons and keys, the typed setpoints, the window menu's
   permission, the Timed Exposure and Condition Tube windows' Start, and the stop (F12, the
   main window's stop control, either care window's Stop). */
inline operator_acts() {
    if
    :: ui ! E_HVON, 0; printf("EVENT operator: clicks HV ON\n")
    :: ui ! E_HVOFF, 0; printf("EVENT operator: clicks HV OFF\n")
    :: ui ! E_SET, 2 * 4 + 2; printf("EVENT operator: types 2 kV 2 uA (over the cap), clicks Set\n")
    :: ui ! E_SET, 1 * 4 + 2; printf("EVENT operator: types 1 kV 2 uA, clicks Set\n")
    :: ui ! E_ALLOW, 0; printf("EVENT operator: toggles Allow Remote Control\n")
    :: ui ! E_EXPSTART, 0; printf("EVENT operator: Start in the Timed Exposure window\n")
    :: ui ! E_CONDSTART, 0; printf("EVENT operator: Start in the Condition Tube window\n")
    :: ui ! E_STOP, 0; printf("EVENT operator: the stop (F12 or a Stop button)\n")
    fi
}

/* A client: lines through the socket, stamped by the server's thread as it reads them, or
   jobs through the Tango server, which asks the program's generation as it queues a job
   (SYSTem:STOP:GENeration?) and sends it ahead of the job's line (SYSTem:STOP:SINCe), so
   that the job carries the generation it was queued in (clients/tango/tube_device.cpp). */
inline client_sends() {
    if
    :: wire ! C_ON, 0, gen, stops, trips, 0; printf("EVENT client: sends OUTP ON\n")
    :: wire ! C_ON, 0, gen, stops, trips, 1; printf("EVENT client: queues OUTP ON in the Tango server (generation %d)\n", gen)
    :: wire ! C_OFF, 0, gen, stops, trips, 0; printf("EVENT client: sends OUTP OFF\n")
    :: wire ! C_APPL, 2 * 4 + 2, gen, stops, trips, 0; printf("EVENT client: sends APPL 2,2\n")
    :: wire ! C_APPL, 2 * 4 + 2, gen, stops, trips, 1; printf("EVENT client: queues APPL 2,2 in the Tango server (generation %d)\n", gen)
    :: wire ! C_TIM, 0, gen, stops, trips, 0; printf("EVENT client: sends OUTP:TIM\n")
    :: wire ! C_ABOR, 0, gen, stops, trips, 0; printf("EVENT client: sends ABOR\n")
    fi
}

/* The server's thread (remote/server.cpp, Server::Take and Server::Handle): ABORt is counted
   as a stop as it is read (RemoteControl::Abort, CountStopAsked), whatever waits, and passed
   on; a command that acts is refused without the permission, else stamped with the
   generation it arrived in and posted to the dialog. A Tango job's line arrives behind its
   SYSTem:STOP:SINCe, which the server's thread took on arrival (askedIn): it carries the
   earlier of the generation the job was queued in and the one it arrives in. */
inline server_reads() {
    wire ? sc, sa, ss, sq, st, stango;
    /* the generation it arrives in, and the one a Tango job's line carries */
    sg = gen;
#ifndef FAULT_TANGO_STAMPED_AT_READ
    if
    :: stango && ss < gen -> sg = ss
    :: else -> skip
    fi;
#endif
    if
    :: sc == C_ABOR ->
        gen++;
        stops++;
        line ! P_ABORT, sc, 0, 0, stops, 0;
        printf("EVENT server: reads ABOR, counts the stop (generation %d), passes it on\n", gen)
    :: sc != C_ABOR && !allowed -> printf("EVENT server: refuses %e: no permission (-203)\n", sc)
    :: sc != C_ABOR && allowed && stango ->
        line ! P_ACT, sc, sa, sg, sq, st;  /* the ghosts of when it was queued */
        printf("EVENT server: reads the Tango job %e (queued in generation %d), stamps generation %d\n", sc, ss, sg)
    :: sc != C_ABOR && allowed && !stango ->
        line ! P_ACT, sc, sa, sg, stops, trips;
        printf("EVENT server: reads %e, stamps generation %d\n", sc, sg)
    fi
}

/* Time passes by one step (only where that changes something): the monitor tick falls due,
   the exposure's deadline comes nearer or falls due. */
inline clock_step() {
    if
    :: timerRunning && !tickDue -> tickDue = 1; printf("EVENT time: a monitor tick falls due\n")
    :: else -> skip
    fi;
    if
    :: expState == X_RUNNING && expLeft > 0 ->
        expLeft--;
        if
        :: expLeft == 0 -> deadlineDue = 1; printf("EVENT time: the exposure's deadline falls due\n")
        :: else -> skip
        fi
    :: else -> skip
    fi
}

/* One action of the world. Time moves on only once the thread has taken up what waits for
   it where it is (QUIET): posted events, input and due timers are delivered within
   milliseconds, a tick takes a second. */
inline world_one() {
    if
    :: budget > 0 ->
        budget--;
        interlock = 1 - interlock;
        if
        :: interlock -> printf("EVENT interlock: closes\n")
        :: else -> printf("EVENT interlock: opens\n")
        fi
    :: budget > 0 && nfull(ui) -> budget--; operator_acts()
    :: budget > 0 && nfull(wire) -> budget--; client_sends()
    :: nempty(wire) && nfull(line) -> server_reads()
    :: CLOCK_CAN_STEP(where) -> clock_step()
    fi
}

/* The program's thread may hang, or the program die without its shutdown (a signal, a
   crash), at any moment: here, where the last write or the last beat is what the guardian
   and the board are left with. */
inline may_end() {
    if
    :: skip
    :: life == RUNNING -> printf("EVENT program: its thread hangs\n"); life = HUNG
    :: life == RUNNING -> printf("EVENT program: dies without its shutdown\n"); life = DEAD
    fi
}

/* ======================================================================================== */
/* Pieces of the dialog's thread                                                             */
/* ======================================================================================== */

/* The enables go low: every write of HV OFF carries them low from its first on. */
inline enables_low() {
    if
    :: enables -> printf("EVENT board: enables LOW\n")
    :: else -> skip
    fi;
    enables = 0;
    owedStop = 0;
    owedDeadline = 0
}

/* A write to the setpoint converter: kV x uA within the cap at every step. */
inline dac_written() {
    printf("EVENT board: converter %d kV %d uA\n", kvDac, uaDac);
    if
    :: kvDac * uaDac > LIMIT -> bad_power = 1; printf("VIOLATION power_cap\n")
    :: else -> skip
    fi;
    may_end()
}

/* Where the dialog's thread waits for events. The heartbeat timer fires there
   (platform/guardian_link.cpp, StartHeartbeat); what was owed to a stop or a deadline must
   be done by the time the thread gets here; and HV ON, which the operator or a client may
   use from here on, must not be usable before four polls in a row saw the interlock closed,
   whatever made it usable. */
inline loop_point(w) {
    PASS(w);
    polled = 0;
    gBeat = mayBeOn;
    if
    :: owedStop -> bad_stoplate = 1; printf("VIOLATION stop_switches_off\n")
    :: else -> skip
    fi;
    if
    :: owedDeadline -> bad_deadline = 1; printf("VIOLATION deadline_switches_off\n")
    :: else -> skip
    fi;
    if
    :: hvOnBtn && closedPolls < 4 -> bad_early = 1; printf("VIOLATION ready_after_four_polls\n")
    :: else -> skip
    fi;
    may_end()
}

/* ConditioningRunner::End. Off::WhenIdle queues HV OFF's sequence for when no handler runs
   (SwitchOffWhenIdle); Off::Keep leaves the high voltage as it is. */
inline cond_end(switchOff) {
    condState = CS_IDLE;
    printf("EVENT conditioning: the run ends\n");
    if
    :: switchOff && hvOn ->
        assert(nfull(work));
        work ! W_CONDOFF, C_OFF, 0, gen, stops, trips
    :: else -> skip
    fi
}

/* ConditioningRunner::Queue: the step waits for its turn, with the generation it arrived in. */
inline cond_queue(index) {
    condState = CS_QUEUED;
    condIdx = index;
    printf("EVENT conditioning: step %d queued, generation %d\n", index + 1, gen);
    assert(nfull(work));
    work ! W_COND, C_ON, 0, gen, stops, trips
}

/* ConditioningRunner::Watch: a run that should be on and is not has ended. */
inline cond_watch() {
    if
    :: (condState == CS_HOLDING || (condState == CS_QUEUED && condSwitched)) && !hvOn -> cond_end(1)
    :: else -> skip
    fi
}

/* TubeCare::Observe, after every handler and every tick: TimedExposure::Look, then
   ConditioningRunner::Watch. */
inline look() {
    if
    :: expState == X_RUNNING && !hvOn ->
        expState = X_IDLE;
        expEnding = 0;
        expLeft = 0;
        printf("EVENT exposure: ends\n")
    :: else -> skip
    fi;
    cond_watch()
}

/* ConditioningRunner::OnTick, at the end of a monitor tick. How long a step holds and
   whether the tube runs stable are the world's choice. */
inline cond_tick() {
    cond_watch();
    if
    :: condState == CS_HOLDING ->
        if
        :: kvDac != cKv || uaDac != cUa -> cond_end(1)  /* setpoints changed outside the run */
        :: else ->
            if
            :: skip                                          /* holds on */
            :: condIdx == 0 -> cond_queue(1)                 /* held long enough: Next */
            :: cond_end(1)                                   /* completed, or unstable twice */
            :: condIdx == 1 && !condBacked -> condBacked = 1; cond_queue(0)  /* a step back */
            fi
        fi
    :: else -> skip
    fi
}

/* DropIdleWork: every waiting work is told it will not run. The seeded fault keeps it. */
inline drop_work() {
#ifndef FAULT_NO_VOIDING
    do
    :: work ? dk, dc, da, ds, dq, dt ->
        if
        :: dk == W_EXP -> expState = X_IDLE                               /* Begin(false) */
        :: dk == W_COND && condState == CS_QUEUED -> condState = CS_IDLE  /* interrupted */
        :: else -> skip  /* a client's command answers -221; a switch-off is the stop's now */
        fi
    :: empty(work) -> break
    od
#else
    skip
#endif
}

/* VoidEarlierRequests (platform/dialog_window.cpp): the generation goes up, so that nothing
   asked for until now acts any more, and the queued work is told it will not run. The
   interlock's opening and HV OFF pressed by the operator do it; so does every stop. */
inline void_earlier() {
    gen++;
    drop_work()
}

/* RequestStop, on the dialog's thread: counted (unless the server's thread counted it as it
   read ABORt), what waits to act dropped, an open question answered No. The caller takes
   the stop at once when no handler runs; a pause ends at once and takes it. Held clicks and
   keys are dropped when their turn comes, by their generation. */
inline request_stop(counted) {
    if
    :: !counted -> gen++; stops++; stopsSeen = stops
    :: else -> if :: pq > stopsSeen -> stopsSeen = pq :: else -> skip fi  /* the one ABORt counted */
    fi;
    printf("EVENT dialog: stop asked for, generation %d\n", gen);
    if
    :: enables -> owedStop = 1
    :: else -> skip
    fi;
    drop_work();
    stopPending = 1;
    if
    :: inBox && boxAnswer == ANS_NONE -> boxAnswer = ANS_NO  /* AnswerOpenQuestionsNo */
    :: else -> skip
    fi
}

/* Input during a pause (StopControl::eventFilter) is held with the generation it arrived in. */
inline hold(e, a) {
    assert(nfull(held));
    held ! e, a, gen, stops, trips;
    printf("EVENT dialog: holds the %e input, generation %d\n", e, gen)
}

/* A post from the server's thread, taken up whenever the event loop turns, also in a pause
   or the question (RemoteControl::Act, RemoteControl::Abort). */
inline take_post() {
    line ? pk, pc, pa, ps, pq, pt;
    if
    :: pk == P_ACT ->
        printf("EVENT dialog: queues the client's %e, generation %d\n", pc, ps);
        assert(nfull(work));
        work ! W_REMOTE, pc, pa, ps, pq, pt
    :: else ->
        printf("EVENT dialog: takes ABOR\n");
        armed = 0;  /* the armed timer belonged to the HV ON the client called off */
        request_stop(1)
    fi
}

/* TimedExposure::CheckDeadline on a busy thread (a pause, the question, the stop's own
   sequence): care::SwitchOffNow finds the dialog not idle and asks for the stop. */
inline deadline_busy() {
    if
    :: expState == X_RUNNING && !expEnding ->
        printf("EVENT exposure: the deadline's action, the dialog busy\n");
        if
        :: enables -> owedDeadline = 1
        :: else -> skip
        fi;
        expEnding = 1;
        request_stop(0)
    :: else -> skip  /* ended already */
    fi
}

/* platform::Pause: the window paints and events are delivered, but input is held and ticks
   wait; a stop ends the pause at once. A stop that is not being taken already cuts the
   handler short: the Dispatch that catches it takes it (in the C++ the pause takes it and
   then unwinds, with nothing in between that this model sees). */
inline pause() {
    loop_point(W_PAUSE);
    do
    :: STOP_ENDS_PAUSE -> break
    :: else ->
        if
        :: WORLD_CAN_ACT(W_PAUSE) -> ACT(W_PAUSE)
        :: deadlineDue -> deadlineDue = 0; deadline_busy()
        :: ui ? pev, parg ->
            if
            :: pev == E_STOP -> request_stop(0)  /* F12, or a care window's Stop: at once */
            :: pev == E_HVOFF && hvOffBtn -> request_stop(0)  /* the dialog's stop control */
            :: else -> hold(pev, parg)
            fi
        :: nempty(line) -> take_post()
        :: true -> break  /* the pause runs out */
        fi
    od;
    if
    :: STOP_ENDS_PAUSE -> unwind = 1
    :: else -> skip
    fi
}

/* OnHvOff (control/hv_switching.cpp). The shadow drops the enables first, so the voltage
   converter's zero already switches the supply off; then the current's zero, the timer
   again, the disable write, and the buttons back: HV OFF, and HV ON only where the poll has
   released it (hvOnReleased), so that switching off after a trip, by a stop or HV OFF,
   leaves HV ON to the poll. The seeded fault hands it back whatever the poll said. */
inline hv_off() {
    printf("EVENT dialog: HV OFF's sequence\n");
    hvOn = 0;
    setBtn = 0;
    hvOffBtn = 0;
    hvOnBtn = 0;
    timerRunning = 0;
    tickDue = 0;
    kvDac = 0;
    enables_low();
    dac_written();
    assert(offStep == 0);  /* never two at once */
    offStep = 1;
    do
    :: unwind || offStep == 4 -> break
    :: else ->
        pause();
        CUT
            if
            :: offStep == 1 -> uaDac = 0; dac_written()
            :: offStep == 2 -> timerRunning = 1; mayBeOn = 0; may_end()  /* the disable write */
            :: offStep == 3 ->
                hvOffBtn = 1;
#ifndef FAULT_HVOFF_RELEASES_HV_ON
                hvOnBtn = released
#else
                hvOnBtn = 1
#endif
            fi;
            offStep++
        ENDCUT
    od;
    offStep = 0
}

/* TakeStop, then CTubeControlDlg::OnStop: HV OFF's sequence, during which a further stop
   asked for is answered by this one. */
inline take_stop() {
    printf("EVENT dialog: takes the stop\n");
    stopPending = 0;
    stopping = 1;
    hv_off();
    stopping = 0;
    stopPending = 0;
    stopsTaken++
}

/* The monitor tick (control/monitor_cycle.cpp: OnTimer, then PollPorts), and what watches
   it at its end (conditioning, tube care). */
inline tick_body() {
    /* A whole tick since a poll saw the interlock open: the enables must be low by now. */
    if
    :: !lastClosed && enables -> bad_interlock = 1; printf("VIOLATION interlock_poll\n")
    :: else -> skip
    fi;
    seen = interlock;  /* the port is read once */
    polled = 1;
    if
    :: seen -> printf("EVENT dialog: tick, the poll sees the interlock closed\n")
    :: else -> printf("EVENT dialog: tick, the poll sees the interlock open\n")
    fi;
    if
    :: seen != lastClosed ->
        lastClosed = seen;
        if
        :: !seen ->
            trips++;
            closedPolls = 0;
#ifndef FAULT_COUNTDOWN_AFTER_HVOFF
            /* The countdown and the release reset first, before HV OFF's sequence can pause:
               a stop taken in its pauses cuts the tick short, and its own HV OFF would hand
               HV ON back, or the next closed poll release it, after one closed poll instead
               of four. The seeded fault resets them only in the block below, after it. */
            countdown = COUNTDOWN;
            released = 0;
#endif
#ifndef FAULT_TRIP_VOIDS_NOTHING
            void_earlier();  /* nothing asked for before the trip switches on once it is closed */
#endif
            hvOnBtn = 0;  /* SetHvButtons(false) */
            hvOffBtn = 0;
            setBtn = 0;
            if
            :: inBox && boxAnswer == ANS_NONE -> boxAnswer = ANS_NO  /* AnswerOpenQuestion No */
            :: else -> skip
            fi;
#ifndef FAULT_NO_POLL_HVOFF
            hv_off();
#endif
            CUT
                hvOnBtn = 0;  /* the open interlock keeps them */
                hvOffBtn = 0;
                setBtn = 0
            ENDCUT
        :: else -> skip
        fi
    :: else -> skip
    fi;
    CUT
        if
        :: !lastClosed -> countdown = COUNTDOWN; released = 0; closedPolls = 0
        :: else ->
            if
            :: closedPolls < 4 -> closedPolls++
            :: else -> skip
            fi;
            if
            :: countdown > 0 -> countdown--
            :: else ->
                released = 1;  /* the fourth closed poll in a row: hvOnReleased */
                if
                :: !hvOn && !hvOnBtn ->
                    hvOnBtn = 1;
                    hvOffBtn = 1;
                    setBtn = 0;
                    printf("EVENT dialog: HV ON usable\n")
                :: !hvOn && hvOnBtn -> hvOffBtn = 1; setBtn = 0
                :: else -> skip
                fi
            fi
        fi;
        cond_tick();
        look()
    ENDCUT
}

/* The HV ON question (platform/message_box.cpp): its own loop, in which ticks run, the stop
   acts at once (and answers it No), posts are taken up, and input for other windows is
   blocked. The operator answers whenever, or never. */
inline question() {
    inBox = 1;
    boxAnswer = ANS_NONE;
    boxStops = stopsTaken;
    printf("EVENT dialog: asks \"Turn X-RAY High Voltage ON?\"\n");
    do
    :: boxAnswer != ANS_NONE -> break
    :: else ->
        loop_point(W_BOX);
        if
        :: boxAnswer = ANS_YES; answerBy = BY_OPERATOR; printf("EVENT operator: answers Yes\n")
        :: boxAnswer = ANS_NO; printf("EVENT operator: answers No\n")
        :: WORLD_CAN_ACT(W_BOX) -> ACT(W_BOX)
        :: deadlineDue -> deadlineDue = 0; deadline_busy()
        :: !deadlineDue && tickDue && timerRunning ->
            tickDue = 0;
            tick_body();
            unwind = 0  /* the tick's own Dispatch catches it */
        :: ui ? bev, barg ->
            if
            :: bev == E_STOP -> request_stop(0)
            :: else -> skip  /* blocked by the question */
            fi
        :: nempty(line) -> take_post()
        :: held ? bev, barg, ds, dq, dt  /* held input for a blocked window is dropped */
        fi;
        if
        :: stopPending && !stopping -> take_stop()  /* RunStopAsHandler: no handler runs here */
        :: else -> skip
        fi
    od;
    inBox = 0;
    if
    :: stopsTaken != boxStops -> unwind = 1  /* the handler that asked ends, as in a pause */
    :: else -> skip
    fi
}

/* CountDownToHvOn (control/hv_switching.cpp): between the question's Yes and the enable
   write, a second at a time, each a pause (which a stop ends, cutting the handler short) and
   then the monitor's tick run by the countdown itself. It gives up, leaving everything off,
   where the generation moved since it began (a stop, also an ABORt the server's thread has
   counted but the dialog's thread not yet taken up; HV OFF; the interlock opening), where
   the last poll saw the interlock open, or where HV ON cannot be used any more. The seeded
   fault drops the generation check. */
inline count_down() {
    warnGen = gen;
    warnLeft = prewarning;
    printf("EVENT dialog: the pre-warning counts down %d s\n", warnLeft);
    do
    :: unwind || warnLeft == 0 || warnOff -> break
    :: else ->
        pause();
        CUT
            if
            :: timerRunning -> tick_body()
            :: else -> skip
            fi;
            CUT
                warnLeft--;
                if
#ifndef FAULT_PREWARNING_IGNORES_STOPS
                :: !CURRENT(warnGen) -> warnOff = 1; printf("EVENT dialog: the pre-warning ends: stopped\n")
#endif
                :: !lastClosed || !hvOnBtn -> warnOff = 1; printf("EVENT dialog: the pre-warning ends: not ready\n")
                :: else -> skip
                fi
            ENDCUT
        ENDCUT
    od
}

/* OnHvOn (control/hv_switching.cpp) up to the enable write, after the pre-warning where the
   program has one. */
inline hv_on() {
    raised = 0;
    if
    :: !lastClosed -> skip
    :: else ->
        if
        :: actPreset -> ans = ANS_YES; answerBy = BY_PRESET  /* care::SwitchOn(answerYes) */
        :: else -> question(); ans = boxAnswer
        fi;
        CUT
            if
            :: lastClosed && ans == ANS_YES && prewarning > 0 -> count_down()
            :: else -> skip
            fi
        ENDCUT;
        CUT
            if
            :: lastClosed && ans == ANS_YES && !warnOff ->
                mayBeOn = 1;
                gBeat = 1;  /* guardian::Beat(true) before the write, which may be what hangs */
                if
                :: !lastClosed -> bad_interlock = 1; printf("VIOLATION interlock_poll (switched on open)\n")
                :: else -> skip
                fi;
                /* Who asked for it, and when. */
                if
                :: actAsk < stopsSeen -> bad_void = 1; printf("VIOLATION stop_voids_earlier\n")
                :: else -> skip
                fi;
                if
                :: !(answerBy == BY_OPERATOR || (answerBy == BY_PRESET && actRemote && remTurnAllowed)) ->
                    bad_auth = 1;
                    printf("VIOLATION switch_on_authority\n")
                :: else -> skip
                fi;
                if
                :: actTrips != trips ->
                    bad_trip = 1;
                    printf("VIOLATION no_switch_on_after_trip\n")
                :: else -> skip
                fi;
                /* A pre-warning during which a stop was counted, wherever: never on after it. */
                if
                :: prewarning > 0 && warnGen != gen ->
                    bad_prewarning = 1;
                    printf("VIOLATION prewarning_called_off\n")
                :: else -> skip
                fi;
                enables = 1;
                printf("EVENT board: enables HIGH\n");
                may_end();
                hvOn = 1;
                setBtn = 1;
                hvOnBtn = 0;
                raised = 1
            :: else -> skip
            fi
        ENDCUT
    fi
}

/* OnSetHighVoltageAndCurrent (control/setpoint_entry.cpp), a newer controller's order: the
   timer stops, the current is capped to the power limit, a rising voltage under too much
   current brings the current down first, then the voltage, then the current, each watched
   by a settle wait that runs a tick itself (one pass here instead of up to fifteen). Its
   steps in a loop, each after a pause or not (SET_PAUSES), so that spin has one pause to
   expand. */
#define S_START 0
#define S_CAP 1
#define S_CAPPED 2
#define S_UAFIRST 3
#define S_UA1 4
#define S_KV 5
#define S_SETTLE1 6
#define S_SETTLE2 7
#define S_UA 8
#define S_END 9
#define S_DONE 10
#define SET_PAUSES(p) (p == S_START || p == S_CAPPED || p == S_UA1 || p == S_SETTLE1 || \
                       p == S_SETTLE2 || p == S_UA || p == S_END)

inline set_seq() {
    printf("EVENT dialog: applies the setpoints\n");
    timerRunning = 0;
    tickDue = 0;
    wasOn = hvOnBtn;
    hvOnBtn = 0;
    setBtn = 0;
    phase = S_START;
    do
    :: unwind || phase == S_DONE -> break
    :: else ->
        if
        :: SET_PAUSES(phase) -> pause()
        :: else -> skip
        fi;
        CUT
            if
            :: phase == S_START -> phase = S_CAP
            :: phase == S_CAP ->
                tkv = kvEdit;
                tua = uaEdit;
                phase = S_UAFIRST;
                if
                :: (tkv != kvDac || tua != uaDac) && tkv * tua > LIMIT ->
                    tua = LIMIT / tkv;
                    uaEdit = tua;  /* the capped current, shown in the edit, is what is written */
                    phase = S_CAPPED
                :: else -> skip
                fi
            :: phase == S_CAPPED -> phase = S_UAFIRST
            :: phase == S_UAFIRST ->
                phase = S_KV;
#ifndef FAULT_KV_FIRST
                if
                :: kvDac < tkv && uaDac * tkv > LIMIT -> phase = S_UA1
                :: else -> skip
                fi
#endif
            :: phase == S_UA1 ->
                uaDac = uaEdit;
                dac_written();
                after = S_KV;
                phase = S_SETTLE1
            :: phase == S_KV ->
                kvDac = tkv;
                dac_written();
                after = S_UA;
                phase = S_SETTLE1
            :: phase == S_SETTLE1 ->
                phase = S_SETTLE2;
                tick_body()
            :: phase == S_SETTLE2 -> phase = after
            :: phase == S_UA ->
                uaDac = uaEdit;
                dac_written();
                after = S_END;
                phase = S_SETTLE1
            :: phase == S_END ->
                timerRunning = 1;
                hvOffBtn = 1;
                hvOnBtn = wasOn && released;  /* a settle wait's poll may have seen a trip */
                setBtn = 1;
                phase = S_DONE
            fi
        ENDCUT
    od
}

/* care::SwitchOn: HV ON pressed when it can be, with the question answered Yes on a
   client's behalf (PresetAnswer). */
inline switch_on(preset) {
    if
    :: !hvOn && hvOnBtn -> actKind = K_HVON; actPreset = preset
    :: else -> skip  /* on already, or HV ON cannot be pressed */
    fi
}

/* TimedExposure::Begin(true, ...): HV ON as the exposure's own click. */
inline exp_begin(preset) {
    actOrigin = O_EXP;
    printf("EVENT exposure: starts with HV ON\n");
    if
    :: hvOn -> expState = X_IDLE
    :: else ->
        if
        :: hvOnBtn -> actKind = K_HVON; actPreset = preset
        :: else -> expState = X_IDLE
        fi
    fi
}

/* A command that acts: the permission must have held when its turn came. */
inline remote_acts() {
    if
    :: !remTurnAllowed -> bad_withdraw = 1; printf("VIOLATION withdrawal\n")
    :: else -> skip
    fi
}

/* RemoteControl::Run (remote/remote_control.cpp), at the command's turn. */
inline remote_run() {
    actRemote = 1;
    remTurnAllowed = allowed;
    printf("EVENT dialog: runs the client's %e\n", wc);
    if
    :: !PERMITTED -> printf("EVENT dialog: refuses it: the permission was withdrawn (-203)\n")
    :: else ->
        if
        :: wc == C_ON ->
            if
            :: armed && CURRENT(armGen) ->
                /* TimedExposure::StartArmed */
                if
                :: armAsk < stopsSeen -> bad_armed = 1; printf("VIOLATION stop_drops_armed_timer\n")
                :: else -> skip
                fi;
                armed = 0;
                if
                :: expState != X_IDLE || hvOn -> skip
                :: else -> expState = X_STARTING; exp_begin(1)
                fi
            :: else ->
                armed = 0;  /* armed before the latest stop: dropped */
                switch_on(1)
            fi
        :: wc == C_OFF ->
            if
            :: hvOffBtn -> actKind = K_HVOFF
            :: else -> skip
            fi
        :: wc == C_APPL ->
            /* care::TypeSetpoints */
            if
            :: hvOn && !setBtn -> skip
            :: else ->
                remote_acts();
                kvEdit = wa / 4;
                uaEdit = wa % 4;
                if
                :: hvOn -> actKind = K_SET
                :: else -> skip
                fi
            fi
        :: wc == C_TIM ->
            remote_acts();
            armed = 1;
            armGen = ws;
            armAsk = wq
        fi
    fi
}

/* ConditioningRunner::Apply: the first step switches on (the operator is asked), a later
   one types its setpoints and presses Set. */
inline cond_apply() {
    if
    :: condState != CS_QUEUED -> skip  /* the run ended meanwhile */
    :: else ->
        condState = CS_APPLYING;
        actOrigin = O_COND;
        printf("EVENT conditioning: applies step %d\n", condIdx + 1);
        if
        :: !condSwitched ->
            condFirst = 1;
            if
            :: hvOn -> cond_end(0)  /* someone else switched on: not started */
            :: else ->
                kvEdit = condIdx + 1;
                uaEdit = 1;
                if
                :: hvOnBtn -> actKind = K_HVON; actPreset = 0
                :: else -> cond_end(1)
                fi
            fi
        :: else ->
            condFirst = 0;
            if
            :: condIdx + 1 != cKv || cUa != 1 ->
                if
                :: !hvOn || !setBtn -> cond_end(1)
                :: else -> kvEdit = condIdx + 1; uaEdit = 1; actKind = K_SET
                fi
            :: else -> skip
            fi
        fi
    fi
}

/* RunIdleWork, through the one gate: work older than the latest stop is refused
   (-221 "stopped" for a client), the rest runs. */
inline run_work() {
    work ? wk, wc, wa, ws, wq, wt;
    printf("EVENT dialog: takes up the queued %e, generation %d\n", wk, ws);
    actAsk = wq;
    actTrips = wt;
    if
    :: CURRENT(ws) ->
        if
        :: wk == W_REMOTE -> remote_run()
        :: wk == W_EXP -> exp_begin(0)
        :: wk == W_COND -> cond_apply()
        :: wk == W_CONDOFF ->
            /* care::SwitchOffNow inside the work's Dispatch: not idle, so the stop */
            if
            :: hvOn -> request_stop(0)
            :: else -> skip
            fi
        fi
    :: else ->
        printf("EVENT dialog: refuses %e (generation %d): stopped (-221)\n", wk, ws);
        if
        :: wk == W_EXP -> expState = X_IDLE
        :: wk == W_COND && condState == CS_QUEUED -> cond_end(1)
        :: else -> skip
        fi
    fi
}

/* The operator's input, delivered when no handler runs: fresh, or held from a pause. */
inline operator_event(e, a, ask, tr) {
    actAsk = ask;
    actTrips = tr;
    if
    :: e == E_HVON ->
        if
        :: hvOnBtn -> actKind = K_HVON
        :: else -> skip  /* a disabled button ignores the click */
        fi
    :: e == E_HVOFF ->
        /* HV OFF pressed by the operator voids what was asked for before it, as a stop does
           (ClickControl on the stop control, outside queued work) */
        if
        :: hvOffBtn -> void_earlier(); actKind = K_HVOFF
        :: else -> skip
        fi
    :: e == E_SET ->
        kvEdit = a / 4;
        uaEdit = a % 4;
        if
        :: setBtn -> actKind = K_SET
        :: else -> skip
        fi
    :: e == E_ALLOW -> allowed = 1 - allowed  /* RemoteControl::OnSysCommand */
    :: e == E_EXPSTART ->
        /* TimedExposure::Start: queues Begin with the generation it arrived in */
        if
        :: expState == X_IDLE && !hvOn && hvOnBtn ->
            expState = X_STARTING;
            assert(nfull(work));
            work ! W_EXP, C_ON, 0, gen, ask, tr
        :: else -> skip
        fi
    :: e == E_CONDSTART ->
        /* ConditioningRunner::Start */
        if
        :: condState == CS_IDLE && !hvOn && hvOnBtn ->
            condSwitched = 0;
            condBacked = 0;
            cKv = 0;
            cUa = 0;
            condStops = stopsTaken;
            condState = CS_QUEUED;
            condIdx = 0;
            assert(nfull(work));
            work ! W_COND, C_ON, 0, gen, ask, tr
        :: else -> skip
        fi
    :: e == E_STOP -> request_stop(0)
    fi
}

/* ClickControl: the handler runs inside its own Dispatch, which catches a stop's unwind and
   takes the stop. */
inline run_act() {
    if
    :: actKind == K_NONE -> skip
    :: else ->
        if
        :: actRemote -> remote_acts()
        :: else -> skip
        fi;
        if
        :: actKind == K_HVOFF -> hv_off()
        :: actKind == K_HVON ->
            printf("EVENT dialog: HV ON\n");
            hv_on();
            if
            :: raised && !unwind -> set_seq()
            :: else -> skip
            fi
        :: actKind == K_SET -> set_seq()
        fi;
        unwind = 0;
        if
        :: stopPending && !stopping -> take_stop()
        :: else -> skip
        fi
    fi
}

/* What the exposure's start, a conditioning step and the deadline do once their click has
   returned. */
inline after_act() {
    if
    :: actOrigin == O_EXP ->
        if
        :: expState == X_STARTING && hvOn ->
            expState = X_RUNNING;  /* the countdown starts */
            expLeft = 1;
            expEnding = 0;
            printf("EVENT exposure: the countdown starts, generation %d\n", gen)
        :: expState == X_STARTING -> expState = X_IDLE  /* No, stopped, or not pressed */
        :: else -> skip
        fi
    :: actOrigin == O_COND && condState == CS_APPLYING ->
        if
        :: condFirst && !hvOn -> cond_end(1)  /* not confirmed, or stopped */
        :: else ->
            condSwitched = 1;
            if
            :: !hvOn || stopsTaken != condStops -> cond_end(1)  /* interrupted */
            :: else -> cKv = condIdx + 1; cUa = 1; condState = CS_HOLDING
            fi
        fi
    :: actOrigin == O_DEADLINE ->
        if
        :: hvOn -> request_stop(0)
        :: else -> skip
        fi
    :: else -> skip
    fi
}

/* The switch-off through the same driver and byte builders (SwitchOffController), only
   once the program can no longer beat. */
inline guardian_write() {
    printf("EVENT guardian: switches the high voltage off\n");
    if
    :: life == RUNNING -> bad_gwrite = 1; printf("VIOLATION guardian_quiet_while_beating\n")
    :: else -> skip
    fi;
    kvDac = 0;
    uaDac = 0;
    enables = 0;
    switchedOff = 1
}

/* The world: it acts while the dialog's thread waits, once per turn it is given to act, and
   hands the turn back; atomically, so that no state is stored with its scratch in use. */
active proctype World() {
end_world:
    do
    :: atomic { turn && !mustAct -> turn = 0 }
    :: atomic { turn && mustAct -> world_one(); mustAct = 0; turn = 0 }
    od
}

/* Once the thread no longer runs, nothing of the dialog counts but what the board was left
   with and what the guardian heard last: the rest is cleared, so that spin need not tell
   apart the many ways of getting there. */
inline forget() {
    interlock = 0; lastClosed = 0; countdown = 0; hvOn = 0; mayBeOn = 0;
    hvOnBtn = 0; released = 0; hvOffBtn = 0; setBtn = 0; kvEdit = 0; uaEdit = 0;
    timerRunning = 0; tickDue = 0; allowed = 0;
    gen = 0; stopPending = 0; stopping = 0; stopsTaken = 0; unwind = 0;
    inBox = 0; offStep = 0; boxAnswer = 0;
    expState = 0; expEnding = 0; expLeft = 0; deadlineDue = 0;
    armed = 0; armGen = 0; armAsk = 0;
    condState = 0; condIdx = 0; condSwitched = 0; condBacked = 0; condStops = 0; cKv = 0; cUa = 0;
    budget = 0; stops = 0; stopsSeen = 0; trips = 0; closedPolls = 0; owedStop = 0; owedDeadline = 0; polled = 0;
    turn = 0; mustAct = 0; where = 0;
    actKind = 0; actOrigin = 0; actAsk = 0; actTrips = 0; answerBy = 0; tkv = 0; tua = 0;
    phase = 0; after = 0; boxStops = 0; actPreset = 0; actRemote = 0; remTurnAllowed = 0;
    wasOn = 0; condFirst = 0; prewarning = 0; warnLeft = 0; warnGen = 0; warnOff = 0;
    do
    :: ui ? ev, arg
    :: held ? ev, arg, hs, hq, ht
    :: wire ? sc, sa, ss, sq, st, stango
    :: line ? pk, pc, pa, ps, pq, pt
    :: work ? wk, wc, wa, ws, wq, wt
    :: empty(ui) && empty(held) && empty(wire) && empty(line) && empty(work) -> break
    od
}

/* ======================================================================================== */
/* The dialog's thread: its event loop when no handler runs (DialogWindow's modal loop,    */
/* DeliverHeldEvents, FlushHeldInput, RunIdleWork, the stop when idle); then, once it no    */
/* longer runs, the guardian.                                                                */
/* ======================================================================================== */
active proctype Dialog() {
    /* The running handler's context, kept across its pauses; all zero when idle. */
    byte actKind, actOrigin, actAsk, actTrips, answerBy, tkv, tua, phase, after, boxStops;
    bit actPreset, actRemote, remTurnAllowed, wasOn, condFirst;

    /* The program runs without a pre-warning, or with one, for its whole life. */
    if
    :: prewarning = 0
    :: prewarning = PREWARNING
    fi;
    {
        atomic {
        do
        :: /* The handler's context is gone once it has returned. */
            actKind = K_NONE;
            actOrigin = O_NONE;
            actAsk = 0;
            actTrips = 0;
            answerBy = BY_NONE;
            tkv = 0;
            tua = 0;
            phase = 0;
            after = 0;
            boxStops = 0;
            actPreset = 0;
            actRemote = 0;
            remTurnAllowed = 0;
            wasOn = 0;
            condFirst = 0;
            warnLeft = 0;
            warnGen = 0;
            warnOff = 0;
            loop_point(W_IDLE);
            /* The monitor runs, so that the polls go on. */
            if
            :: !timerRunning -> bad_monitor = 1; printf("VIOLATION interlock_poll (no monitor)\n")
            :: else -> skip
            fi;
end_idle:
            if
            :: deadlineDue ->
                /* TimedExposure::CheckDeadline when idle: HV OFF's own sequence if it can be
                   pressed, else the stop. A due timer goes before what else waits. */
                deadlineDue = 0;
                if
                :: expState == X_RUNNING && !expEnding ->
                    printf("EVENT exposure: the deadline's action, the dialog idle\n");
                    if
                    :: enables -> owedDeadline = 1
                    :: else -> skip
                    fi;
                    expEnding = 1;
                    actOrigin = O_DEADLINE;
                    if
                    :: hvOffBtn -> void_earlier(); actKind = K_HVOFF  /* the stop control, not queued work */
                    :: else ->
                        if
                        :: hvOn -> request_stop(0)
                        :: else -> skip
                        fi
                    fi
                :: else -> skip
                fi
            :: !deadlineDue && tickDue && timerRunning ->
                tickDue = 0;
                tick_body();
                unwind = 0
            :: !deadlineDue && nempty(held) ->
                /* FlushHeldInput: held input goes first, in its order, through the gate */
                held ? ev, arg, hs, hq, ht;
                if
                :: CURRENT(hs) -> printf("EVENT dialog: replays the held %e\n", ev); operator_event(ev, arg, hq, ht)
                :: else -> printf("EVENT dialog: drops the held %e: stopped\n", ev)
                fi
            :: !deadlineDue && nempty(work) -> run_work()
            :: !deadlineDue && empty(held) && nempty(ui) ->
                ui ? ev, arg;
                printf("EVENT dialog: takes the operator's %e\n", ev);
                operator_event(ev, arg, stops, trips)
            :: !deadlineDue && nempty(line) -> take_post()
            :: WORLD_CAN_ACT(W_IDLE) -> ACT(W_IDLE)
            fi;
            run_act();
            after_act();
            /* AfterHandlers: a stop asked for while the handler ran without pausing again */
            if
            :: stopPending && !stopping -> take_stop()
            :: else -> skip
            fi;
            look()
        od
        }
    } unless { life != RUNNING };
    atomic { forget() };

    /* Hung in a handler, or dead: ravlen-usb's guardian (usb/guardian.cpp, RunGuarded and
       Watch). A program that died holding the controller without its shutdown, or that has
       not beaten for the time-out while its last beat said the high voltage may be on, is
       ended and switched off. */
end_guardian:
    do
    :: atomic { life == DEAD && !switchedOff -> guardian_write() }
#ifndef FAULT_NO_GUARDIAN_TIMEOUT
    :: atomic {
           life == HUNG && gBeat && silentAge >= TIMEOUT ->
           life = DEAD;  /* SIGKILL, then the switch-off */
           printf("EVENT guardian: kills the silent program\n");
           guardian_write()
       }
#endif
    :: atomic { life == HUNG && silentAge < TIMEOUT -> silentAge++; printf("EVENT time: the program stays silent\n") }
    :: else -> printf("EVENT guardian: waits\n")
    od
}

#include "properties.pml"
