// The page as the window serves it, for the page tests and the page
// benchmarks: Debian's Chromium, and the files listed in ui/files.txt (the
// list the build embeds) answered from a made-up origin with the window's
// content-security policy; every other request is refused.
import { chromium } from 'playwright-core';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../..');
export const uiDir = path.join(repoRoot, 'ui');
export const CSP = "default-src 'self'; style-src 'self' 'unsafe-inline';";

// The page's files in `dir`: a map from the path served ("/main.js") to its
// content type, read from the folder's files.txt ("path mime" a line, "#"
// starts a comment line).
export async function readPageFiles(dir = uiDir) {
  const list = await readFile(path.join(dir, 'files.txt'), 'utf8');
  const files = new Map();
  for (const [index, line] of list.split('\n').entries()) {
    if (line === '' || line.startsWith('#')) continue;
    const fields = line.match(/^(\S+)\s+(\S+)\s*$/);
    if (!fields) throw new Error(`files.txt:${index + 1}: expected "path mime", got "${line}"`);
    files.set(`/${fields[1]}`, `${fields[2]}; charset=utf-8`);
  }
  return files;
}

export function launchBrowser(extraArgs = []) {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    // Playwright hides scrollbars in headless mode; the window shows them, and
    // the ladder's header depends on the width of one.
    ignoreDefaultArgs: ['--hide-scrollbars'],
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...extraArgs,
    ],
  });
}

// Answers the browser context's requests for `origin` with the files of `dir`
// (a map from readPageFiles), each with the policy and `headers`; anything
// else is aborted and passed to `refused`.
export async function servePage(context, { origin, dir = uiDir, files, headers = {}, refused = () => {} }) {
  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    const contentType = url.origin === origin ? files.get(url.pathname) : undefined;
    if (!contentType) {
      refused(url.href);
      await route.abort();
      return;
    }
    await route.fulfill({
      status: 200,
      headers: { 'Content-Type': contentType, 'Content-Security-Policy': CSP, ...headers },
      body: await readFile(path.join(dir, url.pathname)),
    });
  });
}
