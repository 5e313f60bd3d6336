// Draws the console's images (the file-type icons of the content listing and
// the corner image of the port-change page) and writes them as GIF files
// into www/images/. Run it again after changing a drawing:
//   node tests/browser/make-images.mjs
import { writeFileSync, mkdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const OUT = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'www', 'images');

// GIF89a with a 16-colour palette (index 0 transparent). The image data is
// LZW coded without compression: every pixel is its own code, and a clear
// code every 10 pixels keeps the code width at 5 bits.
function gif(width, height, palette, pixels) {
  const bytes = [];
  const push = (...b) => bytes.push(...b);
  const word = (v) => push(v & 0xff, (v >> 8) & 0xff);
  push(...Buffer.from('GIF89a'));
  word(width); word(height);
  push(0xf3, 0, 0); // global table of 16 colours
  for (let i = 0; i < 16; i += 1) push(...(palette[i] || [0, 0, 0]));
  push(0x21, 0xf9, 4, 0x01, 0, 0, 0, 0); // transparency: index 0
  push(0x2c); word(0); word(0); word(width); word(height); push(0);
  const minCode = 4;
  const clearCode = 1 << minCode;
  const endCode = clearCode + 1;
  const codes = [];
  pixels.forEach((p, i) => {
    if (i % 10 === 0) codes.push(clearCode);
    codes.push(p);
  });
  codes.push(endCode);
  const data = [];
  let acc = 0;
  let bits = 0;
  for (const code of codes) {
    acc |= code << bits;
    bits += 5;
    while (bits >= 8) { data.push(acc & 0xff); acc >>= 8; bits -= 8; }
  }
  if (bits > 0) data.push(acc & 0xff);
  push(minCode);
  for (let i = 0; i < data.length; i += 255) {
    const block = data.slice(i, i + 255);
    push(block.length, ...block);
  }
  push(0, 0x3b);
  return Buffer.from(bytes);
}

class Canvas {
  constructor(width, height) {
    this.width = width;
    this.height = height;
    this.pixels = new Array(width * height).fill(0);
  }
  set(x, y, c) {
    if (x >= 0 && y >= 0 && x < this.width && y < this.height) this.pixels[y * this.width + x] = c;
  }
  rect(x0, y0, x1, y1, c) {
    for (let y = y0; y <= y1; y += 1) for (let x = x0; x <= x1; x += 1) this.set(x, y, c);
  }
  // Rows of a small bitmap, "#" set, anything else left alone.
  stamp(x0, y0, rows, c) {
    rows.forEach((row, y) => [...row].forEach((ch, x) => { if (ch === '#') this.set(x0 + x, y0 + y, c); }));
  }
}

const WHITE = 1; const EDGE = 2; const FOLD = 3; const BAND = 4; const MARK = 5;

// A page with a folded corner, a coloured band and a mark on it.
function fileIcon(band, mark) {
  const c = new Canvas(16, 16);
  c.rect(2, 0, 13, 15, EDGE);
  c.rect(3, 1, 12, 14, WHITE);
  c.rect(10, 0, 13, 3, 0);
  c.stamp(10, 0, ['#', '##', '#.#', '####'], EDGE);
  c.rect(11, 2, 11, 2, FOLD);
  c.rect(3, 10, 12, 14, BAND);
  if (mark) c.stamp(3, 3, mark, MARK);
  return gif(16, 16, [[0, 0, 0], [255, 255, 255], [90, 98, 110], [205, 212, 220], band, [60, 66, 74]], c.pixels);
}

const LINES = ['', '#######', '', '#####', '', '######'];
const NOTE = ['    ##', '    # #', '    #', '  ###', ' ####', '  ##'];
const ANGLES = ['', '  #   #', ' #     #', '#       #', ' #     #', '  #   #'];
const GRID = ['', '### ###', '', '### ###', '', '### ###'];
const DOTS = ['', ' #   #', '  # #', '   #', '  # #', ' #   #'];

const icons = {
  'text.gif': fileIcon([120, 130, 145], LINES),
  'bin.gif': fileIcon([150, 150, 150], DOTS),
  'audio.gif': fileIcon([40, 120, 200], NOTE),
  'pdf.gif': fileIcon([200, 50, 40], LINES),
  'xml.gif': fileIcon([230, 140, 30], ANGLES),
  'excel.gif': fileIcon([30, 130, 70], GRID),
  'msword.gif': fileIcon([40, 80, 170], LINES),
  'html.gif': fileIcon([120, 60, 170], ANGLES),
};

// The corner image of the port-change page: a disc in the page's blue with
// two sound waves.
function cornerImage() {
  const size = 48;
  const c = new Canvas(size, size);
  const mid = (size - 1) / 2;
  for (let y = 0; y < size; y += 1) {
    for (let x = 0; x < size; x += 1) {
      const d = Math.hypot(x - mid, y - mid);
      if (d <= 22) c.set(x, y, d >= 20 ? 2 : 1);
    }
  }
  for (const radius of [8, 13, 18]) {
    for (let a = -0.8; a <= 0.8; a += 0.02) {
      c.set(Math.round(14 + radius * Math.cos(a)), Math.round(mid + radius * Math.sin(a)), 3);
    }
  }
  c.rect(10, 20, 14, 27, 3);
  return gif(size, size, [[0, 0, 0], [31, 111, 178], [200, 225, 245], [255, 255, 255]], c.pixels);
}

mkdirSync(OUT, { recursive: true });
for (const [name, data] of Object.entries(icons)) writeFileSync(path.join(OUT, name), data);
writeFileSync(path.join(OUT, 'mozilla_blu.gif'), cornerImage());
console.log(`wrote ${Object.keys(icons).length + 1} images into ${OUT}`);
