// Drives the form page in headless Chromium against a running server on 127.0.0.1:3000.
//
// Environment:
//   KESTREL_STDOUT   file that receives the server's standard output (required)
//   KESTREL_BINARY   the server binary, whose directory the page shows (optional)
//   CHROMIUM         browser executable, /usr/bin/chromium by default
//   BROWSER_PROFILE  a fresh, empty directory for the browser profile (required)
//   SAVE_SCREENSHOT  when "1", writes the page to SCREENSHOT_PATH (docs/screenshot.png by default)
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const pageUrl = 'http://127.0.0.1:3000/';
const banner = 'listening on 127.0.0.1:3000\n';
const stdoutPath = requiredEnv('KESTREL_STDOUT');
const profile = requiredEnv('BROWSER_PROFILE');
const screenshotPath =
  process.env.SCREENSHOT_PATH ?? path.resolve(here, '..', '..', 'docs', 'screenshot.png');

const pictureA = { width: 772, height: 366 };
const pictureB = { width: 780, height: 364 };

function requiredEnv(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
}

let context;
let page;

before(async () => {
  // A persistent context is the way to hand the browser its own profile directory.
  context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1000, height: 800 },
    timeout: 30_000,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  context.setDefaultTimeout(10_000);
  page = context.pages()[0] ?? (await context.newPage());
});

after(async () => {
  await context?.close();
});

async function pictureSize() {
  return page.locator('#this1').evaluate((image) => ({
    complete: image.complete,
    width: image.naturalWidth,
    height: image.naturalHeight,
  }));
}

// The image decodes its new data URL asynchronously after a click.
async function expectPicture(expected) {
  await page.waitForFunction(
    ({ width, height }) => {
      const image = document.getElementById('this1');
      return image.complete && image.naturalWidth === width && image.naturalHeight === height;
    },
    expected,
    { timeout: 10_000 },
  ).catch(() => {});
  const size = await pictureSize();
  assert.deepEqual(size, { complete: true, ...expected });
}

async function waitForStdout(wanted, timeoutMs = 10_000) {
  const deadline = Date.now() + timeoutMs;
  let text = '';
  while (Date.now() < deadline) {
    text = readFileSync(stdoutPath, 'utf8');
    if (text.includes(wanted)) return text;
    await sleep(50);
  }
  return text;
}

test('the page loads with the form, the greeting and the directory', async () => {
  const response = await page.goto(pageUrl, { waitUntil: 'load' });
  assert.equal(response.status(), 200);
  assert.equal(response.headers()['content-type'], 'text/html; charset=utf-8');
  const text = await page.locator('body').innerText();
  assert.match(text, /This is testing var1 of string added here\./);
  if (process.env.KESTREL_BINARY) {
    const directory = path.dirname(process.env.KESTREL_BINARY) + '/';
    assert.ok(text.includes(directory), `page does not show ${directory}`);
  }
  assert.equal(await page.locator('input[type="hidden"][name="hidden1"]').inputValue(),
               'hidden value');
  await assert.doesNotReject(page.getByRole('button', { name: 'Subscribe!' }).waitFor());
});

test('the two text inputs are red', async () => {
  const inputs = page.locator('input[type="text"]');
  assert.equal(await inputs.count(), 2);
  for (const name of ['name', 'email']) {
    const color = await page.locator(`input[name="${name}"]`)
      .evaluate((input) => getComputedStyle(input).color);
    assert.equal(color, 'rgb(255, 0, 0)', `color of ${name}`);
  }
});

test('the picture starts as A and the buttons switch it', async () => {
  await expectPicture(pictureA);
  await page.click('#this_change');
  await expectPicture(pictureB);
  await page.click('#btn3');
  await expectPicture(pictureA);
  await page.click('#this_change');
  await expectPicture(pictureB);
  await page.click('#btn3');
  await expectPicture(pictureA);
});

test('subscribing posts the form and the server prints the name and hidden value', async () => {
  const name = 'Browser Ann';
  const email = 'ann@example.org';
  await page.fill('input[name="name"]', name);
  await page.fill('input[name="email"]', email);

  if (process.env.SAVE_SCREENSHOT === '1') {
    await page.locator('input[name="email"]').blur();
    await page.screenshot({ path: screenshotPath });
    console.log(`# screenshot written to ${screenshotPath}`);
  }

  const [response] = await Promise.all([
    page.waitForResponse((r) => r.url() === pageUrl && r.request().method() === 'POST'),
    page.getByRole('button', { name: 'Subscribe!' }).click(),
  ]);
  assert.equal(response.status(), 200);
  assert.equal(response.request().headers()['content-type'],
               'application/x-www-form-urlencoded');
  assert.equal(response.request().postData(),
               'name=Browser+Ann&email=ann%40example.org&hidden1=hidden+value');
  assert.equal(await response.text(), '');

  const expected = `${banner}${name}\nhidden value\n`;
  const printed = await waitForStdout(expected);
  assert.equal(printed, expected);
  assert.ok(!printed.includes('example.org'), 'the email was printed');
});
