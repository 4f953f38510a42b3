// Builds the replay report from the JSON in #replay-data: the header, the
// charts (uPlot) and the tables. Every number shown comes from that JSON.
"use strict";

(function () {
  const data = JSON.parse(document.getElementById("replay-data").textContent);
  const root = document.getElementById("report");
  const hz = data.hz;
  const of = (type) => data.objects.filter((o) => o.type === type);
  const end = of("end")[0];
  const firsts = data.captures.filter((c) => c.first).map((c) => c.first.epoch_seconds);
  // The capture's time of tick 0, the first frame the replay read.
  const origin = end.start_epoch ?? (firsts.length ? Math.min(...firsts) : null);
  // A capture stamped before 1980 was not stamped by a real clock: its
  // times of day would mean nothing.
  const realClock = origin !== null && origin >= 315532800;

  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(attrs || {})) node.setAttribute(key, value);
    for (const child of children)
      node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    return node;
  }

  const number = (n) => (n === null || n === undefined ? "" : Number(n).toLocaleString("en-US"));

  function wallClock(seconds) {
    if (!realClock) return "";
    const iso = new Date((origin + seconds) * 1000).toISOString();
    return iso.replace("T", " ").replace("Z", " UTC");
  }

  // The time axis of every chart, chosen on the page: the capture's time of
  // day (where its clock was real), seconds since the first packet, or
  // ticks. Each chart holds its x values in seconds; a mode maps them.
  const utcDay = (epoch) => new Date(epoch * 1000).toISOString().slice(0, 10);
  function clockText(epoch, step) {
    const time = new Date(epoch * 1000).toISOString().slice(11, 23);
    return step < 1 ? time.slice(0, 10) : step < 60 ? time.slice(0, 8) : time.slice(0, 5);
  }
  const axisModes = {
    clock: {
      choice: "time of day (UTC)",
      scale: { time: true },
      x: (seconds) => origin + seconds,
      seconds: (x) => x - origin,
      axis: (last) => ({
        label: utcDay(origin) === utcDay(origin + last)
          ? `time of day, UTC, ${utcDay(origin)}` : `time, UTC, from ${utcDay(origin)}`,
        values: (u, splits, axis, space, step) => splits.map((t) => clockText(t, step)),
      }),
    },
    seconds: {
      choice: "seconds since the first packet",
      scale: { time: false },
      x: (seconds) => seconds,
      seconds: (x) => x,
      axis: () => ({ label: "seconds since the first packet" }),
    },
    ticks: {
      choice: "ticks",
      scale: { time: false },
      x: (seconds) => Math.round(seconds * hz),
      seconds: (x) => x / hz,
      axis: () => ({ label: `ticks since the first packet (${hz} a second)`,
        values: (u, splits) => splits.map((t) => (Number.isInteger(t) ? number(t) : "")) }),
    },
  };
  let axisMode = realClock ? "clock" : "seconds";

  // The x value on hover: seconds since the first packet, the tick and the
  // capture's wall-clock time where its clock was real.
  function timeLabel(seconds) {
    if (seconds === null || seconds === undefined) return "";
    const clock = wallClock(seconds);
    return `${seconds.toFixed(2)} s, tick ${Math.round(seconds * hz)}${clock ? `, ${clock}` : ""}`;
  }

  function table(id, headers, rows) {
    const head = el("tr", {}, ...headers.map((h) => el("th", {}, h)));
    const body = el("tbody", {}, ...rows.map((r) => el("tr", {}, ...r.map((c) => el("td", {}, c)))));
    return el("table", id ? { id } : {}, el("thead", {}, head), body);
  }

  // Clicking a header sorts the table by that column, again to reverse.
  function sortable(tableNode) {
    tableNode.classList.add("sortable");
    tableNode.querySelectorAll("th").forEach((th, column) => {
      th.addEventListener("click", () => {
        const body = tableNode.tBodies[0];
        const up = th.dataset.sorted !== "up";
        tableNode.querySelectorAll("th").forEach((other) => delete other.dataset.sorted);
        th.dataset.sorted = up ? "up" : "down";
        const key = (row) => {
          const cell = row.cells[column];
          return cell.dataset.value !== undefined ? Number(cell.dataset.value) : cell.textContent;
        };
        const rows = Array.from(body.rows).sort((a, b) => {
          const x = key(a), y = key(b);
          const order = typeof x === "number" ? x - y : String(x).localeCompare(String(y));
          return up ? order : -order;
        });
        body.append(...rows);
      });
    });
    return tableNode;
  }

  function numericCells(tableNode, columns) {
    for (const row of tableNode.tBodies[0].rows)
      for (const [column, values] of columns) row.cells[column].dataset.value = values(row.rowIndex - 1);
  }

  // Radio buttons that draw every chart again on the chosen time axis.
  function axisChoice() {
    const choices = Object.entries(axisModes)
      .filter(([mode]) => mode !== "clock" || realClock)
      .map(([mode, { choice }]) => {
        const input = el("input", { type: "radio", name: "time-axis", value: mode });
        input.checked = mode === axisMode;
        input.addEventListener("change", () => {
          axisMode = mode;
          for (const drawn of charts) draw(drawn);
        });
        return el("label", {}, input, ` ${choice}`);
      });
    return el("p", { id: "time-axis" }, "Time axis: ", ...choices);
  }

  function header() {
    const captures = of("capture");
    const malformed = captures.reduce((sum, c) => sum + c.malformed, 0);
    const rows = captures.map((c, i) => {
      const times = data.captures[i] || {};
      return [c.file, number(c.frames), number(c.ipv4), number(c.not_ipv4), number(c.malformed),
        times.first ? times.first.utc : "", times.last ? times.last.utc : "", c.damage || ""];
    });
    const rulesFile = of("rule").length ? of("rule")[0].file : "";
    document.title = `veskorin replay: ${rulesFile}`;
    const facts = el("dl", { id: "totals" },
      el("dt", {}, "rules"), el("dd", {}, rulesFile),
      el("dt", {}, `packets through ${end.chain}`), el("dd", {}, number(end.packets)),
      el("dt", {}, "accepted"), el("dd", {}, number(end.accepted)),
      el("dt", {}, "dropped"), el("dd", {}, number(end.dropped)),
      el("dt", {}, "malformed"), el("dd", {}, number(malformed)),
      el("dt", {}, "replay ended"), el("dd", {}, `tick ${number(end.tick)} (${end.seconds.toFixed(2)} s)`));
    const parts = [el("h1", {}, "Replay of ", rulesFile), facts,
      table("captures", ["capture", "frames", "IPv4", "not IPv4", "malformed", "first frame",
        "last frame", "damage"], rows), axisChoice()];
    if (end.damaged) parts.push(el("p", { class: "warning" }, "A capture was damaged: the report covers what was read before the damage."));
    if (end.notification_pending) parts.push(el("p", { class: "note" }, "A notification was still waiting when the replay ended; it was not sent (replay with --drain to see it)."));
    return el("header", {}, ...parts);
  }

  const charts = [];
  const fromZero = (u, min, max) => [0, max > 0 ? max * 1.05 : 1];
  const steps = uPlot.paths.stepped({ align: 1 });
  // Counts are whole: their axes step by whole numbers only.
  const wholeSteps = [1, 2, 5, 10, 20, 50, 100, 200, 500, 1e3, 2e3, 5e3, 1e4, 2e4, 5e4, 1e5, 2e5,
    5e5, 1e6, 2e6, 5e6, 1e7, 2e7, 5e7, 1e8, 2e8, 5e8, 1e9];
  const countAxis = (label, more) => Object.assign({ label, size: 60, incrs: wholeSteps,
    values: (u, ticks) => ticks.map((t) => (Number.isInteger(t) ? number(t) : "")) }, more || {});
  // A step drawn from each second to the next: the last second gets its
  // own right edge, one second on, so that its step shows too.
  function closeLastStep(x, series) {
    if (!x.length) return [x, series];
    return [[...x, x[x.length - 1] + 1], series.map((values) => [...values, values[values.length - 1]])];
  }

  // The legend shows values only under the cursor: away from the chart it
  // holds the series' names alone, each with a filled marker, and no time.
  const colour = (u, i, key) => {
    const paint = u.series[i][key];
    return typeof paint === "function" ? paint(u, i) : paint;
  };
  const legend = { markers: { fill: (u, i) => colour(u, i, "fill") || colour(u, i, "stroke") } };
  const showIdle = (u) => u.root.classList.toggle("idle", u.legend.idx == null);
  const counted = (u, v) => (v === null || v === undefined ? "" : number(v));

  // A chart of `series` (each with its data) over `x`, seconds since the
  // first packet, drawn again whenever the time axis changes.
  function chart(title, x, series, yAxis) {
    const drawn = { holder: el("div", { class: "chart" }), title, x, series, yAxis, plot: null };
    charts.push(drawn);
    draw(drawn);
    return drawn.holder;
  }

  function draw(drawn) {
    const mode = axisModes[axisMode];
    let zoom = null;
    if (drawn.plot) {
      const { min, max } = drawn.plot.scales.x;
      zoom = [drawn.previous.seconds(min), drawn.previous.seconds(max)];
      drawn.plot.destroy();
    }
    const width = Math.max(480, Math.min(1100, root.clientWidth - 32 || 900));
    const options = {
      title: drawn.title, width, height: 240, legend,
      tzDate: (t) => uPlot.tzDate(new Date(t * 1000), "UTC"),
      // Counts start at zero, so that a list that never empties still
      // shows how full it is.
      scales: { x: mode.scale, y: { range: fromZero } },
      series: [{ label: "time", value: (u, v) => (v === null ? "" : timeLabel(mode.seconds(v))) },
        ...drawn.series.map(({ data, ...s }) => Object.assign({ value: counted }, s))],
      axes: [mode.axis(drawn.x.length ? drawn.x[drawn.x.length - 1] : 0), drawn.yAxis || countAxis("count")],
      hooks: { ready: [showIdle], setLegend: [showIdle] },
    };
    drawn.plot = new uPlot(options, [drawn.x.map(mode.x), ...drawn.series.map((s) => s.data)], drawn.holder);
    drawn.holder.setAttribute("aria-label", `${drawn.title}, over ${options.axes[0].label}`);
    drawn.previous = mode;
    if (zoom) drawn.plot.setScale("x", { min: mode.x(zoom[0]), max: mode.x(zoom[1]) });
  }

  // "list 2 (blocklist)" when the replay was given a name for it.
  function listTitle(id) {
    const name = (data.names || {})[id];
    return name ? `list ${id} (${name})` : `list ${id}`;
  }

  function listsOverTime() {
    const over = data.lists_over_time;
    const parts = [el("h2", {}, "Lists over time")];
    parts.push(el("p", { class: "note" }, `Entries of each list after every control datagram and whenever an entry is learned or expires, and at the end (${number(over.samples)} samples${over.downsampled ? `, shown as the least and most of ${over.x.length / 2} buckets` : ""}). Drag across a chart to zoom in on that stretch; double-click it to zoom out.`));
    for (const list of over.lists) {
      // A list that never held a static entry is drawn as learned alone.
      const learnedOnly = list.static.every((s) => s === 0);
      const total = list.static.map((s, i) => s + list.learned[i]);
      parts.push(chart(listTitle(list.list), over.x, learnedOnly ? [
        { label: "learned", stroke: "#3a7bd5", fill: "rgba(58,123,213,0.35)", paths: steps, data: list.learned },
      ] : [
        { label: "static + learned", stroke: "#3a7bd5", fill: "rgba(58,123,213,0.35)", paths: steps, data: total },
        { label: "static", stroke: "#555", fill: "rgba(90,90,90,0.45)", paths: steps, data: list.static },
      ]));
    }
    return el("section", { id: "lists-over-time" }, ...parts);
  }

  function rateNote(rates) {
    return rates.downsampled
      ? `Per second over ${number(rates.seconds)} seconds, shown as the least and most second of each of ${rates.x.length / 2} buckets.`
      : `Per second over ${number(rates.seconds)} seconds.`;
  }

  // ADD and DEL records on a chart of their own, so that the datagrams,
  // which hold up to 51 records each, never flatten them.
  function learning() {
    const rates = data.per_second;
    const [x, [add, del, notifications]] = closeLastStep(rates.x, [rates.add, rates.del, rates.notifications]);
    return el("section", { id: "learning" }, el("h2", {}, "Learning and forgetting"),
      el("p", { class: "note" }, rateNote(rates)),
      chart("ADD and DEL records per second", x, [
        { label: "ADD records", stroke: "#2e8b57", paths: steps, data: add },
        { label: "DEL records", stroke: "#c0392b", paths: steps, data: del },
      ], countAxis("records")),
      chart("notification datagrams per second", x, [
        { label: "notifications", stroke: "#8e44ad", paths: steps, data: notifications },
      ], countAxis("datagrams")));
  }

  function verdicts() {
    const rates = data.per_second;
    const [x, [accepted, dropped]] = closeLastStep(rates.x, [rates.accepted, rates.dropped]);
    return el("section", { id: "verdicts" }, el("h2", {}, `Verdicts over time (${end.chain})`),
      el("p", { class: "note" }, rateNote(rates)),
      chart("packets per second", x, [
        { label: "accepted", stroke: "#2e8b57", paths: steps, fill: "rgba(46,139,87,0.15)", data: accepted },
        { label: "dropped", stroke: "#c0392b", paths: steps, fill: "rgba(192,57,43,0.15)", data: dropped },
      ], countAxis("packets")));
  }

  function share(packets) {
    return end.packets ? `${((100 * packets) / end.packets).toFixed(1)} %` : "";
  }

  function rules() {
    const list = of("rule");
    const rulesTable = table("rules", ["line", "chain", "rule", "packets", "bytes", `share of ${end.chain}`],
      list.map((r) => [r.line, r.chain, r.rule, number(r.packets), number(r.bytes), share(r.packets)]));
    numericCells(rulesTable, [[0, (i) => list[i].line], [3, (i) => list[i].packets],
      [4, (i) => list[i].bytes], [5, (i) => list[i].packets]]);
    rulesTable.querySelectorAll("tbody tr").forEach((row, i) => {
      row.dataset.packets = list[i].packets;
      row.dataset.bytes = list[i].bytes;
    });
    const policies = of("policy");
    const policyTable = table("policies", ["chain", "policy", "packets", "bytes", `share of ${end.chain}`],
      policies.map((p) => [p.chain, p.policy, number(p.packets), number(p.bytes), share(p.packets)]));
    return el("section", { id: "rules-section" }, el("h2", {}, "Rules"),
      el("p", { class: "note" }, "Click a heading to sort."), sortable(rulesTable),
      el("h3", {}, "Policies"), policyTable);
  }

  function entryRow(e) {
    const range = e.low === e.high ? e.low : `${e.low}-${e.high}`;
    const left = e.seconds_left === null ? "" : `${e.seconds_left.toFixed(2)} s (${number(e.ticks_left)} ticks)`;
    return [range, e.dynamic ? "learned" : "static", left];
  }

  function listsAtEnd() {
    const parts = [el("h2", {}, "Lists at the end")];
    for (const list of of("list")) {
      const total = (data.list_entries.find((l) => l.list === list.list) || {}).total || 0;
      const details = el("details", total <= 50 ? { open: "" } : {},
        el("summary", {}, `${listTitle(list.list)}: ${number(list.count)} ${list.count === 1 ? "reference" : "references"}, ${number(total)} ${total === 1 ? "entry" : "entries"}`),
        total === 0
          ? el("p", { class: "note" }, "The list holds no entry.")
          : table(null, ["range", "kind", "time left"], list.entries.map(entryRow)));
      if (list.entries.length < total)
        details.append(el("p", { class: "note" }, `The first ${number(list.entries.length)} of ${number(total)} entries are shown; `,
          el("code", {}, "veskorin replay ... --format json"), " lists them all."));
      parts.push(details);
    }
    return el("section", { id: "lists-at-end" }, ...parts);
  }

  try {
    root.append(header(), listsOverTime(), learning(), verdicts(), rules(), listsAtEnd());
    // When the page was built, in milliseconds since navigation began.
    document.body.dataset.readyMs = String(Math.round(performance.now()));
    document.body.dataset.ready = "true";
  } catch (error) {
    document.body.dataset.error = String(error && error.stack || error);
    throw error;
  }
})();
