-- The SQL language server on the files people have, as Debian's neovim meets
-- it: its built-in LSP client started on `socat - UNIX-CONNECT:<socket>`.
-- Each script of QV_FORMAT (a list of "<file>:<expected file>" separated by
-- ";") is formatted twice with the editor's own command, and the buffer must
-- then hold the expected text; QV_DIAGNOSED ("<file>:<line>:<code>") must get
-- that diagnostic pushed; QV_BIG (a file over the message bound) is opened
-- beside QV_SMALL ("<file>:<line>:<code>"), which must still be served, and
-- the editor is told the limit.
-- Writes "ok: <what>" or "FAIL: <what>" a line and "<n> passed, <m> failed"
-- to QV_RESULTS (base/testing/nvim_lsp_check.lua).
local here = debug.getinfo(1, 'S').source:sub(2):match('(.*)/')
local lsp_check = dofile(here .. '/../../../../base/testing/nvim_lsp_check.lua')
local check, finish, messages = lsp_check.check, lsp_check.finish, lsp_check.messages
-- A hang guard for each wait, not a time budget: the server answers at once.
local guard = 60000

local client_id = lsp_check.start_client(os.getenv('QV_FOLDER'), guard)
if not client_id then return finish() end

local function open(file)
  vim.cmd('edit ' .. vim.fn.fnameescape(file))
  local buf = vim.api.nvim_get_current_buf()
  vim.bo[buf].shiftwidth = 4
  vim.bo[buf].tabstop = 4
  vim.bo[buf].expandtab = true
  vim.lsp.buf_attach_client(buf, client_id)
  return buf
end

local function buffer_text(buf)
  return table.concat(vim.api.nvim_buf_get_lines(buf, 0, -1, false), '\n')
end

local function split(text, separator)
  local parts = {}
  for part in string.gmatch(text, '[^' .. separator .. ']+') do table.insert(parts, part) end
  return parts
end

-- Formatting twice: the first answer applied and sent back as content
-- changes, the second computed on what the server then holds.
for _, pair in ipairs(split(os.getenv('QV_FORMAT') or '', ';')) do
  local file, expected_file = unpack(split(pair, ':'))
  local buf = open(file)
  local lines = vim.api.nvim_buf_line_count(buf)
  local ok1, err1 = pcall(vim.lsp.buf.formatting_sync, nil, guard)
  local ok2, err2 = pcall(vim.lsp.buf.formatting_sync, nil, guard)
  check(ok1 and ok2, lines .. ' lines: both formattings ran: ' .. tostring(err1) .. ' ' .. tostring(err2))
  local expected = table.concat(vim.fn.readfile(expected_file), '\n')
  local got = buffer_text(buf)
  local first_difference = nil
  for i = 1, math.max(#got, #expected) do
    if got:sub(i, i) ~= expected:sub(i, i) then
      first_difference = i
      break
    end
  end
  check(first_difference == nil, lines .. ' lines: the buffer is the formatter\'s text' ..
    (first_difference and (' (differs at byte ' .. first_difference .. ': ' ..
      vim.inspect(got:sub(first_difference, first_difference + 60)) .. ')') or ''))
  check(#messages == 0, lines .. ' lines: nothing lost on the way: ' .. vim.inspect(messages))
end

local function wait_for_diagnostic(buf, line, code)
  return vim.wait(guard, function()
    for _, d in ipairs(vim.diagnostic.get(buf)) do
      if d.code == code and d.lnum == line then return true end
    end
    return false
  end, 10)
end

do
  local file, line, code = unpack(split(os.getenv('QV_DIAGNOSED'), ':'))
  local buf = open(file)
  check(wait_for_diagnostic(buf, tonumber(line), code),
    'a diagnostic in the middle of ' .. vim.api.nvim_buf_line_count(buf) .. ' lines: ' ..
    vim.inspect(vim.diagnostic.get(buf)))
end

do
  open(os.getenv('QV_BIG'))
  local told = vim.wait(guard, function()
    for _, m in ipairs(messages) do
      if m:find('is not served', 1, true) and m:find('1048576', 1, true) then return true end
    end
    return false
  end, 10)
  check(told, 'the editor is told the limit of the big document: ' .. vim.inspect(messages))
  local file, line, code = unpack(split(os.getenv('QV_SMALL'), ':'))
  local buf = open(file)
  check(wait_for_diagnostic(buf, tonumber(line), code), 'the small document beside it is still served: ' ..
    vim.inspect(vim.diagnostic.get(buf)))
  local before = buffer_text(buf)
  local ok, err = pcall(vim.lsp.buf.formatting_sync, nil, guard)
  check(ok and buffer_text(buf) ~= before, 'and formatted: ' .. tostring(err) .. ' ' .. vim.inspect(buffer_text(buf)))
end

vim.lsp.stop_client(client_id)
finish()
