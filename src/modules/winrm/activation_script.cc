#include "modules/winrm/activation_script.h"

namespace orvak::modules::winrm {

// Errors that are expected on the way (no rule yet) are silenced: anything the child shell
// writes on its error stream fails the whole command in the shell runner.
const std::string_view kActivationScript = R"ps1($ErrorActionPreference = 'Continue'
$output = ''
$ruleName = 'Allow WinRM HTTPS - Orvak Brovix'
$port = '5986'
$computerName = $env:COMPUTERNAME

# Step 1: quickconfig, listeners and session configurations.
$quickconfig = winrm quickconfig -quiet 2>&1
$listeners = @(Get-ChildItem -Path 'WSMan:\localhost\Listener' -ErrorAction SilentlyContinue)
$sessionConfigurations = Get-PSSessionConfiguration -ErrorAction SilentlyContinue | Format-Table -Property 'Name', 'Permission' -AutoSize | Out-String -Width 4096

# Step 2: the domain suffix of the machine's DNS host name.
$dnsHostName = [System.Net.Dns]::GetHostByName($computerName).HostName
$domainSuffix = ''
if ($dnsHostName.Contains('.')) {
    $domainSuffix = $dnsHostName.Substring($dnsHostName.IndexOf('.'))
}

# Step 3: the inbound firewall rule for any profile.
try {
    $ruleListing = @(netsh advfirewall firewall show rule "name=$ruleName")
    $anyProfileListing = @(netsh advfirewall firewall show rule "name=$ruleName" 'profile=any')
    if ($ruleListing.Count -lt 5) {
        $output += "Adding firewall rule to allow $ruleName."
        netsh advfirewall firewall add rule "name=$ruleName" 'dir=in' 'action=allow' 'protocol=TCP' "localport=$port" 'profile=any' | Out-Null
        $output += "Added firewall rule to allow $ruleName."
    } elseif ($anyProfileListing.Count -lt 5) {
        $output += "Updating firewall rule to allow $ruleName for any profile,"
        netsh advfirewall firewall set rule "name=$ruleName" 'new' 'profile=any' | Out-Null
        $output += "Updated firewall rule to allow $ruleName for any profile,"
    }
} catch {
    $output += 'Exception: ' + $_.Exception.Message
}

# Step 4: the rule enabled.
try {
    $rules = @(Get-NetFirewallRule -DisplayName $ruleName -ErrorAction SilentlyContinue)
    if ($rules.Count -gt 0 -and "$($rules[0].Enabled)" -eq 'False') {
        $output += "Re-enabling firewall rule $ruleName,"
        Enable-NetFirewallRule -DisplayName $ruleName
    }
} catch {
    $output += 'Exception: ' + $_.Exception.Message
}

$httpsListeners = @($listeners | Where-Object { $_.Keys -like 'TRANSPORT=HTTPS' })
if ($httpsListeners.Count -eq 0) {
    # Step 5: an HTTPS listener with a certificate from the WinRM template, or a self-signed one.
    $subject = 'CN=' + $computerName + $domainSuffix
    $thumbprint = ''
    foreach ($certificate in @(Get-ChildItem -Path 'Cert:\LocalMachine\My')) {
        $template = $certificate.Extensions | Where-Object { $_.Oid.FriendlyName -eq 'Certificate Template Information' } | Select-Object -First 1
        if ($null -eq $template) {
            continue
        }
        $templateText = $template.Format($false)
        if ($templateText -match '^Template=(.+)\([0-9\.]+\)' -and $Matches[1] -like '*WinRM*' -and $certificate.Subject -like $subject) {
            $thumbprint = $certificate.Thumbprint
        }
    }
    if ($thumbprint -eq '') {
        try {
            $distinguishedName = New-Object -ComObject 'X509Enrollment.CX500DistinguishedName.1'
            $distinguishedName.Encode($subject, 0)
            $key = New-Object -ComObject 'X509Enrollment.CX509PrivateKey.1'
            $key.ProviderName = 'Microsoft Enhanced RSA and AES Cryptographic Provider'
            $key.KeySpec = 1
            $key.Length = 4096
            $key.SecurityDescriptor = 'D:PAI(A;;0xd01f01ff;;;SY)(A;;0xd01f01ff;;;BA)(A;;0x80120089;;;NS)'
            $key.MachineContext = 1
            $key.Create()
            # Key usage: digital signature (0x80) and key encipherment (0x20), critical.
            $keyUsage = New-Object -ComObject 'X509Enrollment.CX509ExtensionKeyUsage.1'
            $keyUsage.InitializeEncode(0xa0)
            $keyUsage.Critical = $true
            $serverAuthentication = New-Object -ComObject 'X509Enrollment.CObjectId.1'
            $serverAuthentication.InitializeFromValue('1.3.6.1.5.5.7.3.1')
            $usageIds = New-Object -ComObject 'X509Enrollment.CObjectIds.1'
            $usageIds.Add($serverAuthentication)
            $enhancedKeyUsage = New-Object -ComObject 'X509Enrollment.CX509ExtensionEnhancedKeyUsage.1'
            $enhancedKeyUsage.InitializeEncode($usageIds)
            $alternativeNames = New-Object -ComObject 'X509Enrollment.CAlternativeNames.1'
            foreach ($dnsName in @($computerName, $dnsHostName)) {
                $alternativeName = New-Object -ComObject 'X509Enrollment.CAlternativeName.1'
                $alternativeName.InitializeFromString(3, $dnsName)
                $alternativeNames.Add($alternativeName)
            }
            $subjectAlternativeNames = New-Object -ComObject 'X509Enrollment.CX509ExtensionAlternativeNames.1'
            $subjectAlternativeNames.InitializeEncode($alternativeNames)
            $hashAlgorithm = New-Object -ComObject 'X509Enrollment.CObjectId.1'
            $hashAlgorithm.InitializeFromAlgorithmName(1, 0, 0, 'SHA256')
            $request = New-Object -ComObject 'X509Enrollment.CX509CertificateRequestCertificate.1'
            $request.InitializeFromPrivateKey(2, $key, '')
            $request.Subject = $distinguishedName
            $request.Issuer = $request.Subject
            $request.NotBefore = (Get-Date).AddDays(-1)
            $request.NotAfter = $request.NotBefore.AddDays(1825)
            $request.HashAlgorithm = $hashAlgorithm
            $request.X509Extensions.Add($keyUsage)
            $request.X509Extensions.Add($enhancedKeyUsage)
            $request.X509Extensions.Add($subjectAlternativeNames)
            $request.Encode()
            $enrollment = New-Object -ComObject 'X509Enrollment.CX509Enrollment.1'
            $enrollment.InitializeFromRequest($request)
            $issued = $enrollment.CreateRequest(1)
            # Untrusted roots allowed: the certificate is its own root.
            $enrollment.InstallResponse(4, $issued, 1, '')
            $issuedBytes = [System.Convert]::FromBase64String($issued)
            $thumbprint = [System.Security.Cryptography.X509Certificates.X509Certificate2]::new($issuedBytes).Thumbprint
        } catch {
            $output += 'Error-2468,'
            $output += 'Exception: ' + $_.Exception.Message
        }
        $output += $computerName + ',Self-Signed,'
    } else {
        $output += $computerName + ',CustomerCert,'
    }
    try {
        $selectors = @{ Transport = 'HTTPS'; Address = '*' }
        $values = @{ Hostname = $computerName + $domainSuffix; CertificateThumbprint = $thumbprint }
        New-WSManInstance -ResourceURI 'winrm/config/Listener' -SelectorSet $selectors -ValueSet $values -ErrorAction Stop | Out-Null
        $output += 'WINRMREADY,WINRMACTIVATED,' + $computerName + ',OK'
    } catch {
        $output += 'Exception: ' + $_.Exception.Message
    }
} elseif ($sessionConfigurations.Contains('NT AUTHORITY\NETWORK AccessDenied')) {
    # Step 6: remoting refused to network logons.
    $output += 'Enable-PSRemoting,'
    Enable-PSRemoting -Force | Out-Null
    $output += 'Enable-PSRemoting completed,'
    $output += 'WINRMREADY,' + $computerName + ',OK'
} else {
    $output += 'WINRMREADY,' + $computerName + ',OK'
}

Write-Output ($output + ' - ' + (@($quickconfig) -join ' ') + ' - ')
)ps1";

}  // namespace orvak::modules::winrm
