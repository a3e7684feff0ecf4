// ---- The reader ---------------------------------------------------------
// The tool's code runs in a worker, made from the page's own text, so that
// a large file is read while the page goes on answering; where no worker
// can start, it runs here on the page as the same engine.

function workerSource() {
  return 'const createReader = (' + readerFactory.toString() + ')();\n' + readings.toString() + '\n' +
    'const handle = (' + readerEngine.toString() + ')(createReader, (m) => postMessage(m));\n' +
    'onmessage = (e) => handle(e.data);\n';
}

// { call(op, args, onProgress) -> Promise of the answer, stop(), inWorker }.
function startEngine() {
  const pending = new Map();
  let next = 1;
  const receive = (message) => {
    const waiting = pending.get(message.id);
    if (!waiting) return;
    if ('progress' in message) {
      if (waiting.onProgress) waiting.onProgress(message.progress, message.total, message.checking);
      return;
    }
    pending.delete(message.id);
    waiting.resolve(message.answer);
  };
  const local = () => {
    const handle = readerEngine(createReader, (m) => receive(m));
    return { send: (m) => handle(m), stop() {} };
  };
  let host = null;
  let inWorker = false;
  let api = null;
  try {
    const url = URL.createObjectURL(new Blob([workerSource()], { type: 'text/javascript' }));
    const worker = new Worker(url);
    URL.revokeObjectURL(url);
    worker.onmessage = (e) => receive(e.data);
    worker.onerror = (e) => {
      // The worker could not start (or died): go on here, asking again
      // for what it was asked.
      e.preventDefault();
      worker.terminate();
      host = local();
      api.inWorker = false;
      for (const [, waiting] of pending) host.send(waiting.message);
    };
    host = { send: (m) => worker.postMessage(m), stop: () => worker.terminate() };
    inWorker = true;
  } catch (fault) {
    host = local();
  }
  api = {
    inWorker,
    call(op, args, onProgress) {
      const message = Object.assign({ op, id: next++ }, args);
      return new Promise((resolve) => {
        pending.set(message.id, { resolve, onProgress, message });
        host.send(message);
      });
    },
    // Ends the engine: every call still waiting is answered as cancelled.
    stop() {
      host.stop();
      for (const [, waiting] of pending) waiting.resolve({ cancelled: true });
      pending.clear();
    },
  };
  return api;
}

// The engine: the reader and what the page asks of it. It names nothing
// outside itself but `readings` (of pasted text), which the worker is given
// beside it, so that the worker can be made from their text.
function readerEngine(createReader, post) {
  // Files above this size get a plain sentence instead of a read that
  // would run out of the page's memory.
  const LIMIT = 512 * 1024 * 1024;
  const starting = createReader();
  let module = null;
  const decoder = new TextDecoder();
  const text = (pointer) => decoder.decode(module.HEAPU8.subarray(pointer, pointer + module._qpf_answer_size()));
  const parsed = (pointer) => JSON.parse(text(pointer));
  const megabytes = (n) => (n / 1048576).toLocaleString('en-US', { maximumFractionDigits: 1 }) + ' MB';
  const tooLarge = (size) => ({
    error: 'This file is ' + megabytes(size) + '; the page can read files of up to ' + megabytes(LIMIT) +
      '. The tool itself reads larger files.', limit: true,
  });
  // Copies the file into the module's memory as it is read, saying how far it got.
  async function bytesOf(file, id) {
    const size = file.size;
    if (size > LIMIT) return { answer: tooLarge(size) };
    const pointer = module._malloc(Math.max(1, size));
    if (!pointer) return { answer: tooLarge(size) };
    let at = 0;
    let told = 0;
    const reader = file.stream().getReader();
    for (;;) {
      let chunk;
      try {
        chunk = await reader.read();
      } catch (fault) {
        // The file went or changed after it was chosen.
        module._free(pointer);
        return { answer: { error: 'The file could not be read (' + (fault && fault.name || fault) + '); choose it again.' } };
      }
      const { done, value } = chunk;
      if (done) break;
      const room = Math.min(value.length, size - at);
      module.HEAPU8.set(room < value.length ? value.subarray(0, room) : value, pointer + at);
      at += room;
      if (at - told >= 8 * 1048576) {
        told = at;
        post({ id, progress: at, total: size });
      }
    }
    return { pointer, size: at };
  }
  function withString(value, call) {
    const size = module.lengthBytesUTF8(value) + 1;
    const pointer = module._malloc(size);
    module.stringToUTF8(value, pointer, size);
    try { return call(pointer); } finally { module._free(pointer); }
  }
  function withBytes(bytes, call) {
    const pointer = module._malloc(Math.max(1, bytes.length));
    if (!pointer) throw new Error('out of memory');
    module.HEAPU8.set(bytes, pointer);
    try { return call(pointer); } finally { module._free(pointer); }
  }
  const ops = {
    async read({ slot, kind, file, name, id }) {
      const read = await bytesOf(file, id);
      if (read.answer) return read.answer;
      post({ id, progress: read.size, total: read.size, checking: true });
      try {
        if (kind === 'account') {
          return withString(name, (n) => parsed(module._qpf_read_account(n, read.pointer, read.size)));
        }
        return parsed(module._qpf_read_package(slot, read.pointer, read.size));
      } finally {
        module._free(read.pointer);
      }
    },
    readText({ slot, value }) {
      const bytes = new TextEncoder().encode(value);
      return withBytes(bytes, (p) => parsed(module._qpf_read_package(slot, p, bytes.length)));
    },
    // Pasted text: each reading of it tried until the reader takes one,
    // then every formation's probes taken out, saying how far it got. The
    // formations come back with their probes as one array of doubles each.
    pasted({ slot, value, id }) {
      let answer = null;
      let firstError = null;
      let changes = [];
      const tries = readings(value);
      for (const reading of tries) {
        post({ id, progress: 0, total: 0 });
        const bytes = new TextEncoder().encode(reading.value);
        answer = withBytes(bytes, (p) => parsed(module._qpf_read_package(slot, p, bytes.length)));
        if (!answer.error) {
          changes = reading.changes;
          break;
        }
        if (firstError === null) firstError = answer.error;
      }
      if (answer.error) return { error: firstError };
      // Sent as a few large arrays: a message of many small ones takes
      // the page's thread long to unpack.
      const count = answer.formations.length;
      const ids = [];
      const names = [];
      const counts = new Uint32Array(count);
      let values = new Float64Array(1024);
      let at = 0;
      let told = 0;
      for (let i = 0; i < count; ++i) {
        const texts = parsed(module._qpf_probes(slot, i));
        if (!Array.isArray(texts)) return { error: texts.error };
        if (at + 4 * texts.length > values.length) {
          const grown = new Float64Array(Math.max(2 * values.length, at + 4 * texts.length));
          grown.set(values.subarray(0, at));
          values = grown;
        }
        for (const p of texts) for (let c = 0; c < 4; ++c) values[at++] = Number(p[c]);
        ids.push(answer.formations[i].id);
        names.push(answer.formations[i].name);
        counts[i] = texts.length;
        if (i + 1 - told >= 2000) {
          told = i + 1;
          post({ id, progress: told, total: count });
        }
      }
      module._qpf_close(slot);
      return { ids, names, counts, values: values.slice(0, at), changes };
    },
    builtin: ({ slot }) => parsed(module._qpf_builtin_package(slot)),
    outcome: ({ replace }) => parsed(module._qpf_account_outcome(replace ? 1 : 0, 0)),
    // The workbench's work (described as for write) read by the tool, and
    // with an account open what apply and replace would do with it there.
    work({ bytes, updating, account }) {
      const summary = withBytes(bytes, (p) => withBytes(updating, (u) => parsed(module._qpf_set_work(p, bytes.length, u, updating.length))));
      if (summary.error || !account) return { summary };
      return { summary, apply: parsed(module._qpf_account_outcome(0, 5)), replace: parsed(module._qpf_account_outcome(1, 5)) };
    },
    // The account file as apply or replace of the package, or of the work
    // when it is given, would save it (the clock read now).
    editedAccount({ replace, work, updating }) {
      if (work) {
        const set = withBytes(work, (p) => withBytes(updating, (u) => parsed(module._qpf_set_work(p, work.length, u, updating.length))));
        if (set.error) return set;
      }
      const outcome = parsed(module._qpf_account_outcome(replace ? 3 : 2, work ? 5 : 0));
      if (outcome.error) return outcome;
      const pointer = module._qpf_edited_account();
      const bytes = module.HEAPU8.slice(pointer, pointer + module._qpf_answer_size());
      if (bytes[0] === 0x7b) return JSON.parse(decoder.decode(bytes));
      return { bytes };
    },
    probes: ({ slot, index }) => parsed(module._qpf_probes(slot, index)),
    close: ({ slot }) => { module._qpf_close(slot); return {}; },
    write: ({ bytes }) => withBytes(bytes, (p) => {
      const answer = text(module._qpf_write_package(p, bytes.length));
      return answer.startsWith('{"error"') ? JSON.parse(answer) : { text: answer };
    }),
    numbers: ({ values }) => withBytes(new Uint8Array(values.buffer, values.byteOffset, values.byteLength),
                                      (p) => parsed(module._qpf_number_texts(p, values.length))),
  };
  return async (message) => {
    let answer;
    try {
      module = module || await starting;
      answer = await ops[message.op](message);
    } catch (fault) {
      // A fault inside the module (most often its memory running out)
      // leaves it unusable; the page starts a fresh one.
      const size = message.file ? message.file.size : 0;
      answer = size ? tooLarge(size) : { error: 'The page could not do this: it ran out of memory.' };
      answer.fault = true;
      if (size) answer.error = 'The page ran out of memory reading this ' + megabytes(size) + ' file. ' +
        'The tool itself reads it; the page can hold less.';
    }
    post({ id: message.id, answer });
  };
}

// After a fault or a cancel: a fresh engine, holding again what was open.
async function restartEngine(except) {
  if (pageState.engine) pageState.engine.stop();
  setEngine(startEngine());
  const reopen = [];
  for (const slot of ['a', 'b', 'account']) {
    if (slot === except || !slots[slot]) continue;
    reopen.push(reopenSlot(slot));
  }
  const reopened = Promise.all(reopen);
  setRestarting(reopened);
  await reopened;
  setRestarting(null);
}

async function reopenSlot(slot) {
  const source = slots[slot].source;
  const answer = source.builtin
    ? await pageState.engine.call('builtin', { slot: slotNumber[slot] })
    : await pageState.engine.call('read', { slot: slotNumber[slot], kind: slot === 'account' ? 'account' : 'package',
                                  file: source.file, name: source.file.name });
  if (answer.error) show(slot, slots[slot].name, answer, source);
}

async function probesOf(slot, index) {
  if (pageState.restarting) await pageState.restarting;
  return pageState.engine.call('probes', { slot: slotNumber[slot], index });
}
