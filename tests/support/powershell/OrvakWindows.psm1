# The Windows-only commands that the program's PowerShell texts use, played over the simulated
# machine's record files ($env:ORVAK_SIM_ROOT/machine/*.json, the files the machine's fake tools
# and the platform stand-ins keep), returning objects shaped as Windows returns them so that
# select, Where-Object, ConvertTo-Json and formatting run for real.
#
#   services.json   Get-Service, Set-Service, Start-Service, Restart-Service, Win32_Service
#                   ("StartError", "StopError": see Start-ServiceRecord)
#   processes.json  Get-Process, Stop-Process ("AccessDenied": true, a process that cannot be stopped)
#   wmi.json        other classes: {"Win32_OperatingSystem": [{...}], "Win32_BIOS": [...], ...}
#   hotfixes.json   get-hotfix [{"Description", "HotFixID", "InstalledOn": "2024-01-09T00:00:00Z"}]
#                   ("Get-HotFix" in failures.json fails it)
#   features.json   Get-WindowsFeature [{"Name", "DisplayName", "Description", "InstallState",
#                   "AdditionalInfo": {"NumericId": 1}}]; without the file the command does not
#                   exist, as on a workstation
#   winrm.json      WinRM: {"Listeners": [{"Keys": ["Transport=HTTPS", "Address=*"]}],
#                   "SessionConfigurations": [{"Name", "Permission"}], "Certificates": [{"Subject",
#                   "Template", "Thumbprint"}]} (Get-ChildItem WSMan:\ and Cert:\, New-WSManInstance,
#                   Get-PSSessionConfiguration, Enable-PSRemoting, the certificate enrollment's COM
#                   objects); firewall.json the firewall rules (also netsh's)
#   environment.json  COMPUTERNAME and the DNS host name (DnsHostName)
#   failures.json   {"Restart-Service fluentdwinsvc": "text"}: a command (its name and first
#                   argument) that fails with that error, for the failure roads; "X509Enrollment"
#                   fails the certificate request
#
# Windows executable images (files starting "MZ") started by path, with the call operator or
# Start-Process, run through the machine's PE loader, batch files through its cmd; "NAME" also finds "NAME.exe" and the
# other way round, as Windows' PATHEXT does.

Set-StrictMode -Version 3
$script:Machine = Join-Path $env:ORVAK_SIM_ROOT 'machine'

function Read-Records([string]$Name) {
  $path = Join-Path $script:Machine $Name
  if (-not (Test-Path -LiteralPath $path)) { return @() }
  $text = [IO.File]::ReadAllText($path)
  if ([string]::IsNullOrWhiteSpace($text)) { return @() }
  # Dates stay text, as the machine's tools wrote them.
  return @(ConvertFrom-Json -InputObject $text -NoEnumerate -DateKind String | ForEach-Object { $_ })
}

function Write-Records([string]$Name, $Records) {
  $path = Join-Path $script:Machine $Name
  $tmp = "$path.tmp"
  [IO.File]::WriteAllText($tmp, (ConvertTo-Json -InputObject @($Records) -Depth 8))
  Move-Item -LiteralPath $tmp -Destination $path -Force
}

# The failure that failures.json scripts for this command, if any: written as Windows writes
# the command's error, and the command does nothing.
function Test-ScriptedFailure([string]$Command, [string]$Argument, $Cmdlet) {
  $path = Join-Path $script:Machine 'failures.json'
  if (-not (Test-Path -LiteralPath $path)) { return $false }
  $failures = Get-Content -LiteralPath $path -Raw | ConvertFrom-Json -AsHashtable
  $key = "$Command $Argument".Trim()
  if (-not $failures.ContainsKey($key)) { return $false }
  $record = [Management.Automation.ErrorRecord]::new(
    [InvalidOperationException]::new($failures[$key]), 'ScriptedFailure',
    [Management.Automation.ErrorCategory]::OpenError, $Argument)
  $Cmdlet.WriteError($record)
  return $true
}

# --- services --------------------------------------------------------------------------

$script:StartTypes = @{ Auto = 'Automatic'; Manual = 'Manual'; Disabled = 'Disabled' }

# Classes rather than property bags: Windows' objects print their type name as their text, which
# `measure-object -line` counts.
class OrvakServiceController {
  [string]$Status
  [string]$Name
  [string]$DisplayName
  [string]$ServiceName
  [string]$StartType
  [string] ToString() { return 'System.ServiceProcess.ServiceController' }
}

function ConvertTo-ServiceController($Record) {
  $mode = "$($Record.StartMode)"
  $service = [OrvakServiceController]::new()
  $service.Status = if ($Record.State -eq 'Running') { 'Running' } else { 'Stopped' }
  $service.Name = $Record.Name
  $service.ServiceName = $Record.Name
  $service.DisplayName = if ($Record.PSObject.Properties['DisplayName']) { $Record.DisplayName } else { $Record.Name }
  $service.StartType = if ($script:StartTypes.ContainsKey($mode)) { $script:StartTypes[$mode] } else { $mode }
  $service
}

function Get-Service {
  [CmdletBinding()]
  param([Parameter(Position = 0)][string[]]$Name = @('*'))
  # Without a name the key is the command alone ("Get-Service": the service manager refuses).
  if (Test-ScriptedFailure 'Get-Service' ($PSBoundParameters['Name'] -join ',') $PSCmdlet) { return }
  $records = Read-Records 'services.json'
  foreach ($n in $Name) {
    $found = @($records | Where-Object { $_.Name -like $n })
    if (-not $found -and -not [Management.Automation.WildcardPattern]::ContainsWildcardCharacters($n)) {
      Write-Error -Message "Cannot find any service with service name '$n'." -Category ObjectNotFound `
        -ErrorId 'NoServiceFoundForGivenName,Microsoft.PowerShell.Commands.GetServiceCommand' -TargetObject $n
    }
    $found | ForEach-Object { ConvertTo-ServiceController $_ }
  }
}

# Changes the service `Name` in services.json with `Change` (a script block on its record); a
# record that `Change` refuses (it returns the error's id and text) stays as it was.
function Update-Service([string]$Command, [string]$Name, [scriptblock]$Change, $Cmdlet) {
  if (Test-ScriptedFailure $Command $Name $Cmdlet) { return }
  $records = Read-Records 'services.json'
  $service = $records | Where-Object { $_.Name -eq $Name } | Select-Object -First 1
  $cmdlet_name = "Microsoft.PowerShell.Commands.$($Command -replace '-','')Command"
  if (-not $service) {
    $Cmdlet.WriteError([Management.Automation.ErrorRecord]::new(
        [InvalidOperationException]::new("Cannot find any service with service name '$Name'."),
        "NoServiceFoundForGivenName,$cmdlet_name", [Management.Automation.ErrorCategory]::ObjectNotFound, $Name))
    return
  }
  $refused = & $Change $service
  if ($refused) {
    $Cmdlet.WriteError([Management.Automation.ErrorRecord]::new(
        [InvalidOperationException]::new($refused[1]), "$($refused[0]),$cmdlet_name",
        [Management.Automation.ErrorCategory]::OpenError, $Name))
    return
  }
  Write-Records 'services.json' $records
}

function Set-Service {
  [CmdletBinding()]
  param([Parameter(Mandatory, Position = 0)][string]$Name,
        [ValidateSet('Automatic', 'Manual', 'Disabled')][string]$StartupType)
  $mode = @{ Automatic = 'Auto'; Manual = 'Manual'; Disabled = 'Disabled' }[$StartupType]
  Update-Service 'Set-Service' $Name { param($s) $s.StartMode = $mode }.GetNewClosure() $PSCmdlet
}

# A service record's "StartError" (a service that will not start) and "StopError" (one that
# hangs on a stop until its process is killed, as the machine's taskkill does) fail the
# controller's calls as Windows words them.
function Get-ServiceLabel($Service) {
  $display = if ($Service.PSObject.Properties['DisplayName']) { $Service.DisplayName } else { $Service.Name }
  "Service '$display ($($Service.Name))'"
}

function Get-ServiceFault($Service, [string]$Fault) {
  if ($Service.PSObject.Properties[$Fault]) { "$($Service.$Fault)" } else { '' }
}

function Start-ServiceRecord($Service) {
  if ($Service.State -eq 'Running') { return }
  $fault = Get-ServiceFault $Service 'StartError'
  if ($fault) { return @('CouldNotStartService', "$(Get-ServiceLabel $Service) cannot be started due to the following error: $fault") }
  $Service.State = 'Running'
  $Service.ProcessId = [int]$Service.ProcessId + 1000
}

function Start-Service {
  [CmdletBinding()]
  param([Parameter(Mandatory, Position = 0)][string]$Name)
  Update-Service 'Start-Service' $Name { param($s) Start-ServiceRecord $s } $PSCmdlet
}

function Restart-Service {
  [CmdletBinding()]
  param([Parameter(Mandatory, Position = 0)][string]$Name)
  Update-Service 'Restart-Service' $Name {
    param($s)
    $fault = Get-ServiceFault $s 'StopError'
    if ($s.State -eq 'Running' -and $fault) {
      return @('CouldNotStopService', "$(Get-ServiceLabel $s) cannot be stopped due to the following error: $fault")
    }
    $s.State = 'Stopped'
    Start-ServiceRecord $s
  } $PSCmdlet
}

# --- processes --------------------------------------------------------------------------

class OrvakProcess {
  [string]$ProcessName
  [int]$Id
  [string] ToString() { return "System.Diagnostics.Process ($($this.ProcessName))" }
}

function Get-Process {
  [CmdletBinding()]
  param([Parameter(Position = 0)][string[]]$Name = @('*'))
  foreach ($p in Read-Records 'processes.json') {
    $process_name = $p.Name -replace '\.exe$', ''
    if (-not ($Name | Where-Object { $process_name -like $_ })) { continue }
    $process = [OrvakProcess]::new()
    $process.ProcessName = $process_name
    $process.Id = [int]$p.ProcessId
    $process
  }
}

function Stop-Process {
  [CmdletBinding()]
  param([Parameter(ValueFromPipeline)]$InputObject, [int[]]$Id)
  begin { $ids = [Collections.Generic.List[int]]::new(); if ($Id) { $ids.AddRange($Id) } }
  process { if ($null -ne $InputObject) { $ids.Add([int]$InputObject.Id) } }
  end {
    if (Test-ScriptedFailure 'Stop-Process' '' $PSCmdlet) { return }
    $records = @(Read-Records 'processes.json')
    $stopped = [Collections.Generic.List[int]]::new()
    foreach ($i in $ids) {
      $process = $records | Where-Object { [int]$_.ProcessId -eq $i } | Select-Object -First 1
      if (-not $process) {
        Write-Error -Message "Cannot find a process with the process identifier $i." -Category ObjectNotFound `
          -ErrorId 'NoProcessFoundForGivenId,Microsoft.PowerShell.Commands.StopProcessCommand'
      } elseif ($process.PSObject.Properties['AccessDenied'] -and $process.AccessDenied) {
        # Another account's process, or a protected one.
        $name = $process.Name -replace '\.exe$', ''
        Write-Error -Message "Cannot stop process `"$name ($i)`" because of the following error: Access is denied" `
          -Category CloseError -ErrorId 'CouldNotStopProcess,Microsoft.PowerShell.Commands.StopProcessCommand'
      } else {
        $stopped.Add($i)
      }
    }
    Write-Records 'processes.json' @($records | Where-Object { $stopped -notcontains [int]$_.ProcessId })
  }
}

# --- WMI / CIM -----------------------------------------------------------------------------

# A WQL condition as the program writes them: "Prop = 'v'" or "Prop LIKE 'v%'".
function Test-WqlFilter($Record, [string]$Filter) {
  if (-not $Filter) { return $true }
  if ($Filter -notmatch "^\s*(\w+)\s+(=|LIKE)\s+'((?:[^']|'')*)'\s*$") { throw "Invalid query" }
  $value = "$($Record.($Matches[1]))"
  $wanted = $Matches[3] -replace "''", "'"
  if ($Matches[2] -eq '=') { return $value -eq $wanted }
  return $value -like ($wanted -replace '%', '*' -replace '_', '?')
}

function Get-WmiRecords([string]$Class, [string]$Filter) {
  $records = switch ($Class) {
    'Win32_Service' { Read-Records 'services.json' }
    default {
      $classes = Read-Records 'wmi.json'
      if ($classes -and $classes.PSObject.Properties[$Class]) { @($classes.$Class) }
      else { throw "Invalid class `"$Class`"" }
    }
  }
  $records | Where-Object { Test-WqlFilter $_ $Filter } | ForEach-Object {
    $o = $_.PSObject.Copy()
    $o.PSObject.TypeNames.Insert(0, "System.Management.ManagementObject#root\cimv2\$Class")
    $o
  }
}

# An unknown class or a bad query fails as the cmdlet's own error ("Get-WmiObject : Invalid
# class ..."), not as a script's.
function Get-WmiObject {
  [CmdletBinding()]
  param([Parameter(Mandatory, Position = 0)][string]$Class, [string]$Filter)
  try { Get-WmiRecords $Class $Filter }
  catch {
    $PSCmdlet.ThrowTerminatingError([Management.Automation.ErrorRecord]::new(
        [InvalidOperationException]::new($_.Exception.Message),
        'GetWMIManagementException,Microsoft.PowerShell.Commands.GetWmiObjectCommand',
        [Management.Automation.ErrorCategory]::InvalidType, $null))
  }
}

function Get-CimInstance {
  [CmdletBinding()]
  param([Parameter(Mandatory, Position = 0)][string]$ClassName, [string]$Filter)
  try { Get-WmiRecords $ClassName $Filter }
  catch {
    $PSCmdlet.ThrowTerminatingError([Management.Automation.ErrorRecord]::new(
        [InvalidOperationException]::new($_.Exception.Message),
        'HRESULT 0x80041010,Microsoft.Management.Infrastructure.CimCmdlets.GetCimInstanceCommand',
        [Management.Automation.ErrorCategory]::InvalidType, $null))
  }
}

class OrvakHotFix {
  [string]$Description
  [string]$HotFixID
  [Nullable[datetime]]$InstalledOn
  [string] ToString() { return "\\$env:COMPUTERNAME\root\cimv2:Win32_QuickFixEngineering.HotFixID=`"$($this.HotFixID)`"" }
}

function Get-HotFix {
  [CmdletBinding()]
  param()
  if (Test-ScriptedFailure 'Get-HotFix' '' $PSCmdlet) { return }
  foreach ($h in Read-Records 'hotfixes.json') {
    $fix = [OrvakHotFix]::new()
    $fix.Description = $h.Description
    $fix.HotFixID = $h.HotFixID
    if ($h.InstalledOn) {
      $fix.InstalledOn = [datetime]::Parse($h.InstalledOn, [Globalization.CultureInfo]::InvariantCulture,
        [Globalization.DateTimeStyles]::AdjustToUniversal).ToLocalTime()
    }
    $fix
  }
}

# Only servers have Get-WindowsFeature: without features.json the name is unknown.
if (Test-Path -LiteralPath (Join-Path $script:Machine 'features.json')) {
  function Get-WindowsFeature {
    [CmdletBinding()]
    param()
    Read-Records 'features.json'
  }
}

# --- file versions ---------------------------------------------------------------------------

# [System.Diagnostics.FileVersionInfo]::GetVersionInfo(PATH): the version that an image's
# payload line names ("orvak-image:<kind> ... <version>"), or a line "orvak-file-version:TEXT"
# for a resource's own text (Windows builds often write "0, 5, 2, 35").
class OrvakFileVersionInfo {
  [string]$FileName
  [string]$FileVersion
  static [OrvakFileVersionInfo] GetVersionInfo([string]$path) {
    $resolved = $global:ExecutionContext.SessionState.Path.GetUnresolvedProviderPathFromPSPath($path)
    if (-not [IO.File]::Exists($resolved)) { throw [IO.FileNotFoundException]::new($path) }
    $info = [OrvakFileVersionInfo]::new()
    $info.FileName = $path
    $text = [Text.Encoding]::Latin1.GetString([IO.File]::ReadAllBytes($resolved))
    if ($text -match 'orvak-file-version:([^\r\n\x00]*)') { $info.FileVersion = $Matches[1] }
    elseif ($text -match 'orvak-image:[^\n\x00]* (\S+)') { $info.FileVersion = $Matches[1] }
    return $info
  }
}
$accelerators = [psobject].Assembly.GetType('System.Management.Automation.TypeAccelerators')
$accelerators::Add('System.Diagnostics.FileVersionInfo', [OrvakFileVersionInfo])

# --- programs ---------------------------------------------------------------------------------

function Test-PeImage([string]$Path) {
  if (-not [IO.File]::Exists($Path)) { return $false }
  $stream = [IO.File]::OpenRead($Path)
  try { $head = [byte[]]::new(2); return $stream.Read($head, 0, 2) -eq 2 -and $head[0] -eq 0x4D -and $head[1] -eq 0x5A }
  finally { $stream.Dispose() }
}

function Resolve-MachinePath([string]$Path) {
  $global:ExecutionContext.SessionState.Path.GetUnresolvedProviderPathFromPSPath($Path)
}

$script:PeLoader = Join-Path $script:Machine 'bin/pe-loader'

# Windows starts an image itself; here the machine's PE loader does, with the same arguments.
$ExecutionContext.InvokeCommand.PreCommandLookupAction = {
  param([string]$Name, $EventArgs)
  if ($Name -notmatch '[\\/]') { return }
  $path = try { Resolve-MachinePath $Name } catch { return }
  if ($Name -match '\.(bat|cmd)$' -and [IO.File]::Exists($path)) {
    # Batch files run in the machine's command interpreter.
    $cmd = Join-Path $script:Machine 'bin/cmd'
    $EventArgs.CommandScriptBlock = { & $cmd /c $Name @args }.GetNewClosure()
    return
  }
  if (-not (Test-PeImage $path)) { return }
  $loader = $script:PeLoader
  $EventArgs.CommandScriptBlock = { & $loader $path @args }.GetNewClosure()
}

# PATHEXT: "sc.exe" finds the tool "sc", "powershell" finds "powershell.exe".
$ExecutionContext.InvokeCommand.CommandNotFoundAction = {
  param([string]$Name, $EventArgs)
  $other = if ($Name -like '*.exe') { $Name -replace '\.exe$', '' } else { "$Name.exe" }
  $found = Get-Command -Name $other -CommandType Application -ErrorAction Ignore | Select-Object -First 1
  if ($found) { $EventArgs.Command = $found; $EventArgs.StopSearch = $true }
}

# Start-Process runs for real (it joins -ArgumentList items with single spaces and the program
# splits that one command line); an image goes through the PE loader first. Without
# -NoNewWindow Windows gives the program a console of its own, so nothing it writes reaches the
# session's streams: here its output goes to machine/new-window.out and .err.
function Start-Process {
  [CmdletBinding()]
  param([Parameter(Mandatory, Position = 0)][string]$FilePath,
        [Parameter(Position = 1)][string[]]$ArgumentList,
        [switch]$Wait, [switch]$PassThru, [switch]$NoNewWindow)
  $real = @{ Wait = $Wait; PassThru = $PassThru }
  if (-not $NoNewWindow) {
    $real.RedirectStandardOutput = Join-Path $script:Machine 'new-window.out'
    $real.RedirectStandardError = Join-Path $script:Machine 'new-window.err'
  }
  $path = if ($FilePath -match '[\\/]') { Resolve-MachinePath $FilePath } else { $null }
  if ($path -and (Test-PeImage $path)) {
    $real.FilePath = $script:PeLoader
    $real.ArgumentList = @("`"$path`"") + @($ArgumentList | Where-Object { $_ -ne $null })
  } else {
    $real.FilePath = if ($path) { $path } else { $FilePath }
    if ($ArgumentList) { $real.ArgumentList = $ArgumentList }
  }
  Microsoft.PowerShell.Management\Start-Process @real
}

# --- WinRM, firewall, certificates -------------------------------------------------------------

function Read-Object([string]$Name) {
  $path = Join-Path $script:Machine $Name
  if (-not (Test-Path -LiteralPath $path)) { return [pscustomobject]@{} }
  return Get-Content -LiteralPath $path -Raw | ConvertFrom-Json -DateKind String
}

function Write-Object([string]$Name, $Object) {
  [IO.File]::WriteAllText((Join-Path $script:Machine $Name), (ConvertTo-Json -InputObject $Object -Depth 8))
}

function Get-Member-Or([object]$Object, [string]$Name, $Default) {
  if ($Object.PSObject.Properties[$Name]) { return $Object.$Name } else { return $Default }
}

$environment = Read-Object 'environment.json'
$env:COMPUTERNAME = Get-Member-Or $environment 'COMPUTERNAME' 'ORVAK-PC'

# [System.Net.Dns]::GetHostByName: the machine's own name resolves to its DNS host name.
class OrvakDns {
  static [object] GetHostByName([string]$name) {
    $environment = Read-Object 'environment.json'
    return [pscustomobject]@{ HostName = (Get-Member-Or $environment 'DnsHostName' $name) }
  }
}
$accelerators::Add('System.Net.Dns', [OrvakDns])

function New-Certificate($Record) {
  $template = if ($Record.PSObject.Properties['Template']) {
    $format = "Template=$($Record.Template)(1.3.6.1.4.1.311.21.8.1.2)"
    $extension = [pscustomobject]@{ Oid = [pscustomobject]@{ FriendlyName = 'Certificate Template Information' } }
    $extension | Add-Member -MemberType ScriptMethod -Name Format -Value { param($multiLine) $format }.GetNewClosure()
    @($extension)
  } else { @() }
  [pscustomobject]@{ Subject = $Record.Subject; Thumbprint = $Record.Thumbprint; Extensions = $template }
}

function Get-ChildItem {
  [CmdletBinding()]
  param([Parameter(Position = 0)][string[]]$Path, [string]$Filter, [switch]$Recurse, [switch]$Force, [switch]$Name,
        [switch]$File, [switch]$Directory, [string[]]$Include, [string[]]$Exclude, [string[]]$LiteralPath)
  if ($Path -and $Path[0] -like 'WSMan:*') {
    $winrm = Read-Object 'winrm.json'
    return @(Get-Member-Or $winrm 'Listeners' @()) | ForEach-Object { [pscustomobject]@{ Name = 'Listener'; Keys = @($_.Keys) } }
  }
  if ($Path -and $Path[0] -like 'Cert:*') {
    $winrm = Read-Object 'winrm.json'
    return @(Get-Member-Or $winrm 'Certificates' @()) | ForEach-Object { New-Certificate $_ }
  }
  Microsoft.PowerShell.Management\Get-ChildItem @PSBoundParameters
}

function Get-PSSessionConfiguration {
  [CmdletBinding()]
  param()
  @(Get-Member-Or (Read-Object 'winrm.json') 'SessionConfigurations' @())
}

function Enable-PSRemoting {
  [CmdletBinding()]
  param([switch]$Force)
  if (Test-ScriptedFailure 'Enable-PSRemoting' '' $PSCmdlet) { return }
  $winrm = Read-Object 'winrm.json'
  foreach ($c in @(Get-Member-Or $winrm 'SessionConfigurations' @())) {
    $c.Permission = $c.Permission -replace 'NT AUTHORITY\\NETWORK AccessDenied', 'NT AUTHORITY\NETWORK AccessAllowed'
  }
  Write-Object 'winrm.json' $winrm
}

function New-WSManInstance {
  [CmdletBinding()]
  param([string]$ResourceURI, [hashtable]$SelectorSet, [hashtable]$ValueSet)
  if (Test-ScriptedFailure 'New-WSManInstance' '' $PSCmdlet) { return }
  $winrm = Read-Object 'winrm.json'
  $listeners = @(Get-Member-Or $winrm 'Listeners' @())
  $listeners += [pscustomobject]@{
    Keys = @("Transport=$($SelectorSet.Transport)", "Address=$($SelectorSet.Address)")
    Hostname = $ValueSet.Hostname; CertificateThumbprint = $ValueSet.CertificateThumbprint
  }
  $winrm | Add-Member -NotePropertyName Listeners -NotePropertyValue $listeners -Force
  Write-Object 'winrm.json' $winrm
}

function Get-NetFirewallRule {
  [CmdletBinding()]
  param([string]$DisplayName)
  Read-Records 'firewall.json' | Where-Object { $_.Name -eq $DisplayName } | ForEach-Object {
    [pscustomobject]@{ DisplayName = $_.Name; Enabled = if ($_.Enabled) { 'True' } else { 'False' } }
  }
}

function Enable-NetFirewallRule {
  [CmdletBinding()]
  param([string]$DisplayName)
  if (Test-ScriptedFailure 'Enable-NetFirewallRule' $DisplayName $PSCmdlet) { return }
  $rules = Read-Records 'firewall.json'
  $rules | Where-Object { $_.Name -eq $DisplayName } | ForEach-Object { $_.Enabled = $true }
  Write-Records 'firewall.json' $rules
}

# The certificate enrollment's COM objects: one object that takes every setting and call the
# script makes, and whose request is a real self-signed certificate, installed in the machine's
# store (winrm.json "Certificates").
function New-EnrollmentObject {
  $o = [pscustomobject]@{
    ProviderName = ''; KeySpec = 0; Length = 0; SecurityDescriptor = ''; MachineContext = 0; Critical = $false
    Subject = $null; Issuer = $null; NotBefore = $null; NotAfter = $null; HashAlgorithm = $null; Text = ''
    X509Extensions = $null
  }
  foreach ($method in 'Encode', 'Create', 'InitializeEncode', 'InitializeFromValue', 'Add', 'InitializeFromString',
                      'InitializeFromAlgorithmName', 'InitializeFromPrivateKey', 'InitializeFromRequest') {
    $o | Add-Member -MemberType ScriptMethod -Name $method -Value {
      if ($args.Count -ge 1 -and $args[0] -is [string] -and $args[0] -like 'CN=*') { $this.Text = $args[0] }
      if ($args.Count -ge 1 -and $args[0] -is [psobject] -and $args[0].PSObject.Properties['Subject']) { $this.Subject = $args[0].Subject }
    }
  }
  $o | Add-Member -MemberType ScriptMethod -Name CreateRequest -Value {
    $failures = Join-Path $script:Machine 'failures.json'
    if ((Test-Path -LiteralPath $failures) -and (Get-Content -LiteralPath $failures -Raw | ConvertFrom-Json -AsHashtable).ContainsKey('X509Enrollment')) {
      throw (Get-Content -LiteralPath $failures -Raw | ConvertFrom-Json -AsHashtable)['X509Enrollment']
    }
    $rsa = [Security.Cryptography.RSA]::Create(2048)
    $subject = if ($this.Subject -and $this.Subject.Text) { $this.Subject.Text } else { 'CN=' + $env:COMPUTERNAME }
    $request = [Security.Cryptography.X509Certificates.CertificateRequest]::new($subject, $rsa,
      [Security.Cryptography.HashAlgorithmName]::SHA256, [Security.Cryptography.RSASignaturePadding]::Pkcs1)
    $now = [DateTimeOffset]::Now
    $certificate = $request.CreateSelfSigned($now.AddDays(-1), $now.AddDays(1824))
    $winrm = Read-Object 'winrm.json'
    $certificates = @(Get-Member-Or $winrm 'Certificates' @())
    $certificates += [pscustomobject]@{ Subject = $certificate.Subject; Thumbprint = $certificate.Thumbprint }
    $winrm | Add-Member -NotePropertyName Certificates -NotePropertyValue $certificates -Force
    Write-Object 'winrm.json' $winrm
    [Convert]::ToBase64String($certificate.Export([Security.Cryptography.X509Certificates.X509ContentType]::Cert))
  }
  $o | Add-Member -MemberType ScriptMethod -Name InstallResponse -Value { }
  $o.X509Extensions = [pscustomobject]@{}
  $o.X509Extensions | Add-Member -MemberType ScriptMethod -Name Add -Value { }
  $o
}

function New-Object {
  [CmdletBinding(DefaultParameterSetName = 'Net')]
  param([Parameter(ParameterSetName = 'Net', Mandatory, Position = 0)][string]$TypeName,
        [Parameter(ParameterSetName = 'Net', Position = 1)][object[]]$ArgumentList,
        [Parameter(ParameterSetName = 'Com', Mandatory)][string]$ComObject,
        [hashtable]$Property)
  if ($PSCmdlet.ParameterSetName -eq 'Com' -and $ComObject -like 'X509Enrollment.*') { return New-EnrollmentObject }
  Microsoft.PowerShell.Utility\New-Object @PSBoundParameters
}

Export-ModuleMember -Function * -Variable @()
