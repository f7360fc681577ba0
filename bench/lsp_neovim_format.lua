-- bench_lsp's formatting through neovim: its built-in client over socat to
-- the benchmark's socket (QV_LSP_SOCKET), the file QV_SQL_FILE opened, and
-- QV_ROUNDS times: the buffer set back to the original text (sent to the
-- server), then the editor's formatting command timed together with a probe
-- request after it, which sends the applied edits back to the server first
-- and returns once the server has read them. One duration in microseconds a
-- line to QV_RESULTS; "FAIL: <why>" when something did not work.
local out = {}
local guard = 60000
local initialized = false
local client_id = vim.lsp.start_client({
  name = 'quovanta-sql',
  cmd = { 'socat', '-', 'UNIX-CONNECT:' .. os.getenv('QV_LSP_SOCKET') },
  root_dir = vim.fn.fnamemodify(os.getenv('QV_SQL_FILE'), ':h'),
  flags = { debounce_text_changes = 0 },
  on_init = function() initialized = true end,
})
local function finish()
  vim.fn.writefile(out, os.getenv('QV_RESULTS'))
  vim.cmd('qall!')
end
if not client_id or not vim.wait(guard, function() return initialized end, 1) then
  table.insert(out, 'FAIL: the client did not start')
  return finish()
end
vim.cmd('edit ' .. vim.fn.fnameescape(os.getenv('QV_SQL_FILE')))
local buf = vim.api.nvim_get_current_buf()
vim.bo[buf].shiftwidth = 4
vim.bo[buf].expandtab = true
vim.lsp.buf_attach_client(buf, client_id)
local original = vim.api.nvim_buf_get_lines(buf, 0, -1, false)
local function probe()
  -- Answered at once (-32601): it costs the server nothing but reading.
  vim.lsp.buf_request_sync(buf, 'quovanta/probe', {}, guard)
end
for _ = 1, tonumber(os.getenv('QV_ROUNDS')) do
  vim.api.nvim_buf_set_lines(buf, 0, -1, false, original)
  probe()
  local begin = vim.loop.hrtime()
  local ok, err = pcall(vim.lsp.buf.formatting_sync, nil, guard)
  probe()
  local took = (vim.loop.hrtime() - begin) / 1000
  if not ok then
    table.insert(out, 'FAIL: ' .. tostring(err))
    break
  end
  if vim.deep_equal(vim.api.nvim_buf_get_lines(buf, 0, -1, false), original) then
    table.insert(out, 'FAIL: the buffer was not formatted')
    break
  end
  table.insert(out, string.format('%d', took))
end
vim.lsp.stop_client(client_id)
finish()
