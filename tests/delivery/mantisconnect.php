<?php
// A Mantis SOAP server as its public mantisconnect interface describes it,
// on PHP's SoapServer (non-WSDL mode): the calls the framework makes, with
// the logon checked on every call but mc_version. What it is sent is
// written as JSON lines to $MANTIS_RECORD.
function record($what) {
    file_put_contents(getenv('MANTIS_RECORD'), json_encode($what, JSON_INVALID_UTF8_SUBSTITUTE) . "\n", FILE_APPEND);
}

class MantisStub {
    private function logon($user, $password) {
        if ($user !== 'reporter' || $password !== "m\u{e4}ntis") {
            throw new SoapFault('Client', 'Access denied');
        }
    }
    function mc_version() { return '1.2.19'; }
    function mc_projects_get_user_accessible($u, $p) {
        $this->logon($u, $p);
        return [(object)['id' => 1, 'name' => 'Vontrell'], (object)['id' => 2, 'name' => 'Other']];
    }
    function mc_enum_access_levels($u, $p) {
        $this->logon($u, $p);
        return [(object)['id' => 25, 'name' => 'reporter'], (object)['id' => 55, 'name' => 'developer']];
    }
    function mc_project_get_categories($u, $p, $project) {
        $this->logon($u, $p);
        return $project == 1 ? ['General', 'Delivery'] : ['Misc'];
    }
    function mc_project_get_versions($u, $p, $project) {
        $this->logon($u, $p);
        return $project == 1 ? [(object)['id' => 3, 'name' => '2.0', 'project_id' => 1]] : [];
    }
    function mc_project_get_users($u, $p, $project, $access = null) {
        $this->logon($u, $p);
        record(['users_access' => $access]);
        return [(object)['id' => 7, 'name' => 'jo', 'real_name' => 'Jo Developer']];
    }
    function mc_enum_priorities($u, $p) {
        $this->logon($u, $p);
        return [(object)['id' => 20, 'name' => 'low'], (object)['id' => 30, 'name' => 'normal']];
    }
    function mc_enum_severities($u, $p) {
        $this->logon($u, $p);
        return [(object)['id' => 50, 'name' => 'minor'], (object)['id' => 70, 'name' => 'crash']];
    }
    function mc_issue_add($u, $p, $issue) {
        $this->logon($u, $p);
        record(['issue' => $issue]);
        return 42;
    }
    function mc_issue_attachment_add($u, $p, $issue, $name, $type, $content) {
        $this->logon($u, $p);
        record(['attachment' => ['issue' => $issue, 'name' => $name, 'type' => $type, 'content' => $content]]);
        return 5;
    }
}

$server = new SoapServer(null, ['uri' => 'ns1']);
$server->setClass('MantisStub');
$server->handle();
