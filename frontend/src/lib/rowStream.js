// Big lists in pieces: a list answer of tens of megabytes read and handed on a slice of rows at a
// time, each slice in a short task of its own, so that the page keeps drawing and answering clicks
// while it reads. Used by bridge.js (`callRows`) for both transports.

// Resolves in a new task (a message to ourselves: unlike a timer it is neither clamped nor
// throttled, and unlike a promise it lets the page draw and handle input first).
export function yieldToPage() {
  if (typeof MessageChannel !== 'function') return new Promise((r) => setTimeout(r, 0));
  return new Promise((resolve) => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => {
      ch.port1.close();
      resolve();
    };
    ch.port2.postMessage(0);
  });
}

const now = () => (typeof performance !== 'undefined' ? performance.now() : Date.now());

// A task's share of work: `spent()` is true once `ms` have passed since the last `next()`, which
// yields to the page and starts a new share.
export function createBudget(ms = 8) {
  let start = now();
  return {
    spent: () => now() - start >= ms,
    async next() {
      await yieldToPage();
      start = now();
    },
  };
}

export const SLICE_ROWS = 2000;

// Hands the rows of an array already read to `onRows`, SLICE_ROWS at a time, yielding between.
export async function handOnRows(rows, onRows, budget = createBudget()) {
  for (let i = 0; i < rows.length; i += SLICE_ROWS) {
    if (i > 0 && budget.spent()) await budget.next();
    onRows(i === 0 && rows.length <= SLICE_ROWS ? rows : rows.slice(i, i + SLICE_ROWS));
  }
}

// Hands on the list `member` of a result already read (see handOnRows) and answers the result with
// the member then holding the number of rows; any other result as it is.
export async function handOnResult(result, member, onRows, budget = createBudget()) {
  if (!Array.isArray(result?.[member])) return result;
  const rows = result[member];
  await handOnRows(rows, onRows, budget);
  return { ...result, [member]: rows.length };
}

// Reads the text of an answer `{"result":{"<member>":[...], ...}}` (or another `head` before the rows,
// such as the window's `{"id":7,"result":{"items":[`) as it arrives. `push(text)`
// returns the rows of the array that are complete so far, parsed; `end()` returns {answer, rows}: the
// answer, its member holding the number of rows handed on, and the last rows. Any other text (an
// error, another layout) is kept whole and read by `end()` as it stands, its rows then left in the
// answer for the caller.
//
// The rows end where the text reads `},{`. That may also be inside a string, so a cut is taken only
// when the rows before it parse as a list: a cut inside a string leaves that string open and cannot
// parse. When the last few places fail, the rows wait for the next text (or the end).
const TRIES = 3;

export function createRowSplitter(member, head = `{"result":{${JSON.stringify(member)}:[`) {
  let mode = 'head'; // 'head' -> 'rows', or 'whole'
  let text = ''; // 'head'/'whole': everything so far; 'rows': what follows the rows handed on
  let count = 0;

  function cutRows() {
    let before = text.length;
    for (let tries = 0; tries < TRIES; tries++) {
      const k = text.lastIndexOf('},{', before - 1);
      if (k < 0) return [];
      const from = text.charCodeAt(0) === 44 ? 1 : 0; // the comma after the last rows taken
      try {
        const rows = JSON.parse(`[${text.slice(from, k + 1)}]`);
        text = text.slice(k + 1);
        count += rows.length;
        return rows;
      } catch {
        before = k;
      }
    }
    return [];
  }

  return {
    push(chunk) {
      text += chunk;
      if (mode === 'head') {
        if (text.length < head.length) {
          if (!head.startsWith(text)) mode = 'whole';
          return [];
        }
        if (!text.startsWith(head)) {
          mode = 'whole';
          return [];
        }
        text = text.slice(head.length);
        mode = 'rows';
      }
      return mode === 'rows' ? cutRows() : [];
    },
    end() {
      if (mode !== 'rows') return { answer: JSON.parse(text), rows: [] };
      const answer = JSON.parse(`${head}${text.charCodeAt(0) === 44 ? text.slice(1) : text}`);
      const rows = answer.result[member];
      answer.result[member] = count + rows.length;
      return { answer, rows };
    },
  };
}

export const PIECE_CHARS = 1 << 18;

// Gives `text` to the splitter a piece at a time (a read can bring megabytes when the page was busy,
// and the window's answer comes whole), handing on the rows of each and yielding once the budget is
// spent.
export async function feedRows(split, text, onRows, budget) {
  for (let at = 0; at < text.length; at += PIECE_CHARS) {
    const rows = split.push(text.length <= PIECE_CHARS ? text : text.slice(at, at + PIECE_CHARS));
    if (rows.length) onRows(rows);
    if (budget.spent()) await budget.next();
  }
}

// The end of the text: the last rows handed on; answers the answer.
export function endRows(split, onRows) {
  const last = split.end();
  if (last.rows.length) onRows(last.rows);
  return last.answer;
}
