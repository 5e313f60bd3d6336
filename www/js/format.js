// How the pages write times, sizes and speeds. Times arrive as seconds since
// 1970 (UTC) and are shown in the browser's local time as YYYY-MM-DD HH:MM,
// with a hint relative to the service's clock ("in 3 days", "5 minutes ago").

const pad = (n) => String(n).padStart(2, '0');

// "2027-01-11 06:00" ("2027-01-11 06:00:59" with seconds), or '' for no time.
export function dateText(seconds, withSeconds = false) {
  if (!seconds) return '';
  const d = new Date(seconds * 1000);
  if (Number.isNaN(d.getTime())) return '';
  const date = `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
  return withSeconds ? `${date}:${pad(d.getSeconds())}` : date;
}

// "06:00": the hour and minute of a time, or '' for no time.
export function clockText(seconds) {
  if (!seconds) return '';
  const d = new Date(seconds * 1000);
  if (Number.isNaN(d.getTime())) return '';
  return `${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

const UNITS = [['year', 365 * 86400], ['month', 30 * 86400], ['day', 86400], ['hour', 3600], ['minute', 60]];

// "in 3 days", "2 hours ago", "just now"; '' for no time.
export function relativeText(seconds, now) {
  if (!seconds || !now) return '';
  const delta = seconds - now;
  const span = Math.abs(delta);
  // Within a few seconds either way: the clocks of the two answers differ.
  if (span < 60) return delta > 5 ? 'in under a minute' : 'just now';
  for (const [name, size] of UNITS) {
    if (span >= size) {
      // Days and longer to the nearest (a kill date 30 days ahead reads
      // "in 30 days" a few seconds later), hours and minutes whole.
      const n = size >= 86400 ? Math.max(1, Math.round(span / size)) : Math.floor(span / size);
      const words = `${n} ${name}${n === 1 ? '' : 's'}`;
      return delta > 0 ? `in ${words}` : `${words} ago`;
    }
  }
  return '';
}

// "2027-01-11 06:00 (in 3 days)".
export function dateWithHint(seconds, now) {
  const date = dateText(seconds);
  if (!date) return '';
  const hint = relativeText(seconds, now);
  return hint ? `${date} (${hint})` : date;
}

// The service writes its own times as "MM-DD-YYYY HH:MM:SS" (the documents
// other tools read keep that form); the pages show them year first, like
// every other date. Any other text comes back trimmed and unchanged.
export function serviceDateText(text) {
  const t = String(text || '').trim();
  const m = /^(\d{2})-(\d{2})-(\d{4})(.*)$/s.exec(t);
  return m ? `${m[3]}-${m[1]}-${m[2]}${m[4]}` : t;
}

// "1.5 MB", "312 KB", "12 bytes" (units of 1,000; the page's sizes).
export function bytesText(bytes) {
  if (bytes === null || bytes === undefined || bytes === '') return '';
  const n = Number(bytes);
  if (!Number.isFinite(n)) return '';
  if (n < 1000) return `${n} byte${n === 1 ? '' : 's'}`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let value = n / 1000;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${units[unit]}`;
}

export function speedText(bytesPerSecond) {
  return bytesPerSecond > 0 ? `${bytesText(bytesPerSecond)}/s` : '';
}

// "1:05:09", "4:05", "0:29" for a play length or a time left in seconds.
export function durationText(seconds) {
  if (seconds === null || seconds === undefined || seconds === '') return '';
  const s = Math.max(0, Math.round(Number(seconds)));
  if (!Number.isFinite(s)) return '';
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h > 0 ? `${h}:${pad(m)}:${pad(s % 60)}` : `${m}:${pad(s % 60)}`;
}
